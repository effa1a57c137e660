--TEST--
a script that sets a decimal-comma locale: its trace messages, its extended sample and its profile still write numbers with a full stop
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
if (trim((string) shell_exec('command -v php-cgi8.2 || command -v php-cgi')) === '') die('skip php-cgi missing');
if (trim((string) shell_exec('command -v localedef')) === '') die('skip localedef missing');
?>
--FILE--
<?php
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvnlocale' . getmypid();
@mkdir($dir);
// The locale is made for the test and reached through LOCPATH.
exec('localedef -i de_DE -f UTF-8 ' . escapeshellarg("$dir/de_DE.UTF-8") . ' 2>&1', $made, $status);
if ($status > 1 || !is_file("$dir/de_DE.UTF-8/LC_NUMERIC")) die("localedef failed: " . implode("\n", $made));
file_put_contents("$dir/page.php", <<<'PHP'
<?php
echo setlocale(LC_ALL, 'de_DE.UTF-8'), ' ', sprintf('%.1f', 1.5), "\n";
if (PHP_SAPI === 'cli') {
    $p = new KorvaneProbe('a=1&signature=S', 'id', 'tok', $argv[1]);
    $p->enable();
    str_repeat('x', 3);
    $p->close();
}
PHP);
$env = ['LOCPATH' => $dir, 'REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => 'GET',
        'SCRIPT_FILENAME' => "$dir/page.php", 'REQUEST_URI' => '/page'];
// Shows the value of each numeric line with its digits as N, so that a decimal comma shows.
$numbers = function (string $text, array $keys): string {
    $shown = [];
    foreach ($keys as $key) {
        $value = preg_match("/^$key: (.*)$/m", $text, $m) ? preg_replace('/\d+/', 'N', $m[1]) : '-';
        $shown[] = "$key: $value";
    }
    return implode(', ', $shown);
};

// Two requests in one process: the first reply asks for extended samples, the second request is one.
$config = "write:status: success=true&update_config=true\nconfig-version: v1\nsample-rate: 1\n"
        . "extended-sample-rate: 1\ntimespan-time-threshold: 0\n\n";
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/got",
    [['readblank', $config], ['readblank', "write:status: success=true&update_config=false\n\n"]]);
$cmd = [trim((string) shell_exec('command -v php-cgi8.2 || command -v php-cgi')), '-n',
        '-d', 'extension=' . getenv('KORVANE_SO'), '-d', 'korvane.apm_enabled=1',
        '-d', "korvane.agent_socket=unix://$dir/agent.sock", '-d', 'korvane.log_level=4',
        '-d', "korvane.log_file=$dir/log", '-T', '2', "$dir/page.php"];
$proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
$out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
proc_close($proc);
echo substr_count($out, "de_DE.UTF-8 1,5\n"), " requests in the locale\n";
$messages = [korvane_test_peer_received($peer, "$dir/got", 0), (string) @file_get_contents("$dir/got.1")];
foreach ($messages as $i => $message) {
    echo "trace $i: ", $numbers($message, ['sample-rate', 'timestamp', 'extended-sample-rate']), "\n";
}
$log = (string) @file_get_contents("$dir/log");
echo str_contains($log, 'Locking') ? "locked\n" : "not locked\n";

// A profile sent from the command line.
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/profile",
    [['readblank', "write:Korvane-Response: continue=false&first_sample=true\n\n", 'readall']]);
$proc = proc_open([PHP_BINARY, '-n', '-d', 'extension=' . getenv('KORVANE_SO'), "$dir/page.php",
                   "unix://$dir/agent.sock"], [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
$out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
proc_close($proc);
echo trim($out), "\n";
echo "profile: ", $numbers(korvane_test_peer_received($peer, "$dir/profile"),
                           ['request-start', 'request-end', 'request-sys-load-avg']), "\n";
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
2 requests in the locale
trace 0: sample-rate: N.N, timestamp: N.N, extended-sample-rate: -
trace 1: sample-rate: N.N, timestamp: N.N, extended-sample-rate: N.N
not locked
de_DE.UTF-8 1,5
profile: request-start: N.N, request-end: N.N, request-sys-load-avg: N.N N.N N.N
