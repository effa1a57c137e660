--TEST--
Metrics in a profile: opcache and APCu lines (loaded, disabled), caches, output bytes, collector cost, class hierarchy, Twig and node labels, nested timespans
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
$dir = getenv('KORVANE_PHP_EXTENSION_DIR');
if (!is_file("$dir/apcu.so") || !is_file("$dir/opcache.so")) die('skip needs apcu and opcache');
?>
--FILE--
<?php
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_metrics_' . getmypid();
@mkdir($dir);
$script = <<<'PHP'
<?php
namespace Illuminate\View\Compilers { class Compiler { function getCompiledPath($p) { return '/srv/cache/views/5f3a.php'; } } }
namespace {
interface Countable2 {} interface Named {}
class Base {}
class Child extends Base implements Countable2, Named {}
class Plain {}
class Twig_Template {}
class __TwigTemplate_1 extends Twig_Template { function getTemplateName() { return 'shop/index.html.twig'; } }
class __TwigTemplate_2 extends Twig_Template { function getTemplateName() { return 'shop/' . strtolower('X'); } }
class __TwigTemplate_3 extends Twig_Template {
    function getTemplateName() { if (PHP_INT_SIZE > 4) { return 'a'; } return 'b'; }
}
class NotTwig extends Base { function getTemplateName() { return 'no'; } }
$anonymous = new class extends Base implements Named {};
function inner() { return str_repeat('i', 2); }
function outer() { return inner(); }
function cycles() {
    for ($i = 0; $i < 2000; $i++) { $a = new stdClass(); $b = new stdClass(); $a->b = $b; $b->a = $a; }
    return gc_collect_cycles();
}
$p = new KorvaneProbe('flag_timespan=1&signature=S', 'id', 'tok', $argv[1]);
$p->enable();
echo str_repeat('.', 1000), "\n";
outer();
cycles();
$compiled = (new Illuminate\View\Compilers\Compiler())->getCompiledPath('/app/resources/views/home.blade.php');
$p->close();
}
PHP;
file_put_contents("$dir/script.php", $script);
$reply = "write:Korvane-Response: continue=false&first_sample=true\nKorvane-Timespan: =inner\nKorvane-Timespan: =outer\n\n";
$run = function (array $ini) use ($dir, $reply) {
    $peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec", [['readblank', $reply, 'readall']]);
    $cmd = [PHP_BINARY, '-n', '-d', 'zend_extension=opcache', '-d', 'extension=apcu', '-d', 'extension=' . getenv('KORVANE_SO'),
            '-d', 'korvane.log_level=4', '-d', "korvane.log_file=$dir/log"];
    foreach ($ini as $k => $v) array_push($cmd, '-d', "$k=$v");
    array_push($cmd, "$dir/script.php", "unix://$dir/agent.sock");
    $proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    echo 'exit: ', proc_close($proc), ', output bytes: ', strlen($out), "\n";
    $profile = korvane_test_peer_received($peer, "$dir/rec");
    $log = (string) @file_get_contents("$dir/log");
    @unlink("$dir/log");
    return [$profile, $log];
};

echo "== opcache and APCu enabled\n";
[$profile, $log] = $run(['opcache.enable_cli' => 1, 'apc.enable_cli' => 1]);
foreach (['opcache-status', 'opcache-config', 'apcu-cache', 'apcu-sma', 'realpath-cache-size', 'realpath-cache-size-limit',
          'realpath-cache-num-items', 'pcre-cache-max-num-items', 'pcre-cache-num-items', 'request-sys-load-avg',
          'response-bytes'] as $key) {
    $value = preg_match("/^$key: (.*)$/m", $profile, $m) ? $m[1] : null;
    if (in_array($key, ['opcache-status', 'opcache-config', 'apcu-cache', 'apcu-sma'])) {
        parse_str((string) $value, $fields);
        $shown = $value === null ? '-' : implode(',', array_slice(array_keys($fields), 0, 3)) .
            (isset($fields['num_blocks']) ? ' num_blocks=' . $fields['num_blocks'] : '');
    } else {
        $shown = preg_replace(['/^\d+$/', '/^\d+\.\d\d \d+\.\d\d \d+\.\d\d$/'], ['<n>', '<three loads>'], (string) $value);
        if ($key === 'response-bytes' || $key === 'pcre-cache-max-num-items') $shown = $value;
    }
    echo "$key: $shown\n";
}
// The collector's cost sits on the edge of the call that ran it.
preg_match('/^cycles==>gc_collect_cycles\/\/1 (.*)$/m', $profile, $m);
$v = array_map('intval', explode(' ', $m[1]));
printf("collector edge: runs=%d collected>0=%s gc_mu<0=%s\n", $v[6], var_export($v[7] > 0, true), var_export($v[9] < 0, true));
preg_match_all('/^(Type-|Class-Label-|Node-Label-).*$/m', $profile, $m);
echo preg_replace('/kvn_metrics_\d+/', 'kvn_metrics_PID', implode("\n", $m[0])), "\n";
preg_match_all('/^Threshold-(\d+)-(start|end): (.*)\/\/(\d+) (\d+)( -?\d+){9}$/m', $profile, $m, PREG_SET_ORDER);
$previous = -1;
foreach ($m as $t) {
    echo "Threshold-{$t[1]}-{$t[2]}: ", preg_replace('/kvn_metrics_\d+/', 'kvn_metrics_PID', $t[3]), $t[4] >= $previous ? '' : ' (earlier than the line before)', "\n";
    if ($t[2] === 'end') $previous = -1; else $previous = (int) $t[4];
}
echo preg_replace('/^.*\): /m', '', implode("\n", preg_grep('/getTemplateName|APCu|opcache/', explode("\n", $log)))), "\n";

echo "== opcache and APCu loaded, both off for the command line\n";
[$profile, $log] = $run([]);
foreach (['opcache-status', 'opcache-config', 'apcu-cache', 'apcu-sma'] as $key) {
    echo "$key: ", preg_match("/^$key: /m", $profile) ? 'yes' : 'no', "\n";
}
echo preg_replace('/^.*\): /m', '', implode("\n", preg_grep('/APCu/', explode("\n", $log)))), "\n";
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
== opcache and APCu enabled
exit: 0, output bytes: 1001
opcache-status: opcache_enabled,cache_full,restart_pending
opcache-config: directives,version
apcu-cache: num_slots,ttl,num_hits
apcu-sma: num_seg,seg_size,avail_mem num_blocks=1
realpath-cache-size: <n>
realpath-cache-size-limit: 4096K
realpath-cache-num-items: <n>
pcre-cache-max-num-items: 4096
pcre-cache-num-items: <n>
request-sys-load-avg: <three loads>
response-bytes: 1001
collector edge: runs=1 collected>0=true gc_mu<0=true
Class-Label-1: group=twig&class=__TwigTemplate_1&label=shop/index.html.twig
Node-Label-1: name=run_init::views/5f3a.php&label=run_init::views/home.blade.php
Node-Label-2: name=compile::views/5f3a.php&label=compile::views/home.blade.php
Type-Child: Base;Countable2;Named
Type-__TwigTemplate_1: Twig_Template
Type-__TwigTemplate_2: Twig_Template
Type-__TwigTemplate_3: Twig_Template
Type-NotTwig: Base
Type-Base%40anonymous/tmp/kvn_metrics_PID/script.php:15$1: Base;Named
Threshold-0-start: 
Threshold-0-end: outer==>inner
Threshold-1-start: 
Threshold-1-end: run_init::kvn_metrics_PID/script.php==>outer
[Info] __TwigTemplate_2::getTemplateName() is expected to return a static string
[Info] __TwigTemplate_3::getTemplateName() is expected to have a single return statement line of code
== opcache and APCu loaded, both off for the command line
exit: 0, output bytes: 1001
opcache-status: no
opcache-config: yes
apcu-cache: no
apcu-sma: no
[Debug] APCu is not enabled. We cannot collect data.