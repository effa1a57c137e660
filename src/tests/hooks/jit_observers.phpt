--TEST--
with opcache's tracing JIT configured the JIT stays on, idle and profiled, and a profile started mid-script sees user, internal, closure, recursive and fiber calls, also of functions that ran before it started
--SKIPIF--
<?php
if (!function_exists('proc_open')) die('skip proc_open needed');
if (!file_exists(getenv('KORVANE_PHP_EXTENSION_DIR') . '/opcache.so')) die('skip opcache.so not installed');
?>
--FILE--
<?php
$script = <<<'PHP'
function leaf($x) { return str_repeat($x, 2); }
function rec($n) { return $n > 0 ? rec($n - 1) : leaf('r'); }
class K { function run() { $s = ''; for ($i = 0; $i < 300; $i++) $s .= leaf('k'); return $s; } }
function work() { (new K)->run(); rec(2); array_map(fn($v) => leaf($v), ['a', 'b']); $f = new Fiber(function () { leaf('f'); Fiber::suspend(); leaf('g'); }); $f->start(); $f->resume(); }
for ($i = 0; $i < 200; $i++) work();  // hot enough for the tracing JIT
function started() { korvane_test_profile_start(0); work(); }
started();
work();
korvane_test_profile_stop();
$edges = [];
foreach (korvane_test_profile_edges() as $k => $e) if (!str_contains($k, 'korvane_test') && !str_contains($k, 'Fiber::')) $edges[] = "$k {$e['ct']}";
sort($edges);
echo implode("\n", $edges), "\n";
echo 'jit on: ', var_export(opcache_get_status(false)['jit']['on'], true), "\n";
PHP;
$cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'zend_extension=opcache.so', '-d', 'opcache.enable_cli=1',
        '-d', 'opcache.jit=tracing', '-d', 'opcache.jit_buffer_size=16M',
        '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'), '-r', $script];
$p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
echo stream_get_contents($pipes[1]), stream_get_contents($pipes[2]);
echo 'rc=', proc_close($p), "\n";
?>
--EXPECTF--
K::run==>leaf 600
leaf==>str_repeat 610
main() 1
main()==>run_init::Command line code 1
rec==>rec@1 2
rec@1==>rec@2 2
rec@2==>leaf 2
run_init::Command line code==>started 1
started==>work 2
work==>K::run 2
work==>rec 2
work==>{closure}::Command line code/4-4 4
{closure}::Command line code/4-4 2
{closure}::Command line code/4-4==>leaf 8
jit on: true
rc=0
