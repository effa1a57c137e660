--TEST--
KorvaneProbe against a scripted agent: enable twice, disable and enable on one connection, close, discard, a destroyed enabled probe sends, the main instance outlives its request
--SKIPIF--
<?php if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO'); ?>
--FILE--
<?php
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_class_' . getmypid();
@mkdir($dir);
$reply = "write:Korvane-Response: continue=false&first_sample=true\n\n";
$script = <<<'PHP'
<?php
[$_, $addr, $mode] = $argv;
function work() { return str_repeat('w', 3); }
if ($mode === 'objects') {
    $p = new KorvaneProbe('a=1&signature=S', 'id', 'tok', $addr);
    echo 'enable: ', var_export($p->enable(), true), ' running: ', var_export(KorvaneProbe::isEnabled(), true),
        ' counted: ', var_export(count($p) > 0, true), "\n";
    echo 'again: ', var_export($p->enable(), true), ' ', $p->getResponseLine(), "\n";
    $sub = $p->createSubProfileQuery();
    echo 'sub-profile query: ', preg_replace('/sub_profile=[^&]*$/', 'sub_profile=...', $sub), "\n";
    KorvaneProbe::setTransactionName('Shop::checkout');
    work();
    echo 'disable: ', var_export($p->disable(), true), ' running: ', var_export(KorvaneProbe::isEnabled(), true),
        ' count: ', count($p), "\n";
    echo 'disable again: ', var_export($p->disable(), true), "\n";
    echo 'enable on the same connection: ', var_export($p->enable(), true), "\n";
    work();
    echo 'close: ', var_export($p->close(), true), "\n";

    $d = new KorvaneProbe('b=1&signature=S', 'id', 'tok', $addr);
    echo 'discard: ', var_export($d->enable(), true), ' ', var_export($d->discard(), true),
        ' running: ', var_export(KorvaneProbe::isEnabled(), true), "\n";
    unset($d);

    (function () use ($addr) {
        $x = new KorvaneProbe('c=1&signature=S', 'id', 'tok', $addr);
        $x->enable();
        work();
    })();
    echo 'after scope: running: ', var_export(KorvaneProbe::isEnabled(), true), "\n";
} else {
    // The main probe, enabled through the class and kept in a static property and a
    // cycle: request end sends and destroys it; the objects are freed later.
    class Keep { static $probe; public $self, $other; }
    $m = KorvaneProbe::getMainInstance();
    Keep::$probe = $m;
    $k = new Keep();
    $k->self = $k;
    $k->other = KorvaneProbe::getMainInstance();
    echo 'main equal: ', var_export($m == $k->other, true), ' is main: ',
        var_export(str_contains(print_r($m, true), '[is_main_instance] => 1'), true), "\n";
    echo 'enable: ', var_export($m->enable(), true), "\n";
    work();
    echo 'second enable: ', var_export($k->other->enable(), true), ' ', $k->other->getResponseLine(), "\n";
}
PHP;
file_put_contents("$dir/script.php", $script);
$run = function (string $mode, array $env = []) use ($dir) {
    $cmd = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('KORVANE_SO'), '-d', 'korvane.log_level=3',
            '-d', "korvane.log_file=$dir/log",
            '-d', "korvane.agent_socket=unix://$dir/agent.sock", "$dir/script.php", "unix://$dir/agent.sock", $mode];
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env + ['PATH' => getenv('PATH')]);
    echo stream_get_contents($pipes[1]), stream_get_contents($pipes[2]);
    echo "exit: ", proc_close($p), "\n";
};
$profiles = function (string $text) {
    $parts = explode("file-format: KorvaneProbe\n", $text);
    echo '  request: ', str_replace("\n", ' | ', trim($parts[0])), "\n";
    if (count($parts) < 2) return;
    $rest = $parts[1];
    printf("  headers: %d, bodies: %d, continuation line: %s\n", count($parts) - 1,
        substr_count($rest, "response-code: "), var_export(str_ends_with($rest, "\nmain()//-1 0 0 0 0 0 0 0 0 0 0 0\n"), true));
    foreach (['controller-name', 'framework', 'probed-envid', 'pcre-cache-max-num-items', 'realpath-cache-num-items',
              'opcache-status', 'apcu-sma'] as $key) {
        echo "  $key: ", preg_match("/^$key: (.*)$/m", $rest, $m) ? $m[1] : '-', "\n";
    }
    echo '  edges to work: ', preg_match_all('/==>work\/\/1 /', $rest), "\n";
};

$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec",
    [['readblank', $reply, 'readall'], ['readblank', $reply, 'readall'], ['readblank', $reply, 'readall']]);
$run('objects');
$first = korvane_test_peer_received($peer, "$dir/rec", 0);
foreach (['enable, disable, enable, close', 'discard', 'destroyed while enabled'] as $n => $name) {
    echo "$name:\n";
    $profiles($n === 0 ? $first : (string) @file_get_contents("$dir/rec.$n"));
}
echo preg_replace('/^.*\): /m', '  ', (string) @file_get_contents("$dir/log"));
@unlink("$dir/log");

$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/main", [['readblank', $reply, 'readall']]);
$run('main', ['KORVANE_QUERY' => 'auto_enable=0&signature=S']);
echo "main instance:\n";
$profiles(korvane_test_peer_received($peer, "$dir/main"));
echo preg_replace('/^.*\): /m', '  ', (string) @file_get_contents("$dir/log"));
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
enable: true running: true counted: true
again: false Korvane-Error: 101 Another probe is already profiling
sub-profile query: a=1&signature=S&sub_profile=...
disable: true running: false count: -1
disable again: false
enable on the same connection: true
close: true
discard: true true running: false
after scope: running: false
exit: 0
enable, disable, enable, close:
  request: Korvane-Query: a=1&signature=S&aggreg_samples=1 | Korvane-Probe: php-8.2.36, config
  headers: 1, bodies: 2, continuation line: true
  controller-name: Shop::checkout
  framework: -
  probed-envid: id
  pcre-cache-max-num-items: 4096
  realpath-cache-num-items: 3
  opcache-status: -
  apcu-sma: -
  edges to work: 2
discard:
  request: Korvane-Query: b=1&signature=S&aggreg_samples=1 | Korvane-Probe: php-8.2.36, config
destroyed while enabled:
  request: Korvane-Query: c=1&signature=S&aggreg_samples=1 | Korvane-Probe: php-8.2.36, config
  headers: 1, bodies: 1, continuation line: false
  controller-name: Shop::checkout
  framework: -
  probed-envid: id
  pcre-cache-max-num-items: 4096
  realpath-cache-num-items: 3
  opcache-status: -
  apcu-sma: -
  edges to work: 1
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Info] Korvane probe version 1.54.0~linux-x64-non_zts82
  [Warning] Probe #1: Another probe is already profiling
  [Info] Probe #1: This probe has not been enabled yet and thereby can't be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Info] Korvane probe version 1.54.0~linux-x64-non_zts82
  [Info] No key found in memory or key expired, continuing without validation
  [Info] Korvane probe version 1.54.0~linux-x64-non_zts82
  [Info] No key found in memory or key expired, continuing without validation
  [Info] Korvane probe version 1.54.0~linux-x64-non_zts82
main equal: true is main: true
enable: true
second enable: false Korvane-Error: 101 Another probe is already profiling
exit: 0
main instance:
  request: Korvane-Query: auto_enable=0&signature=S&aggreg_samples=1 | Korvane-Probe: php-8.2.36, config
  headers: 1, bodies: 1, continuation line: false
  controller-name: -
  framework: -
  probed-envid: -
  pcre-cache-max-num-items: 4096
  realpath-cache-num-items: 3
  opcache-status: -
  apcu-sma: -
  edges to work: 1
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Warning] Can't send headers, headers already sent
  [Info] Korvane probe version 1.54.0~linux-x64-non_zts82
  [Warning] Probe #0: Another probe is already profiling