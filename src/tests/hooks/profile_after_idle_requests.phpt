--TEST--
code compiled and cached by opcache in an idle request is seen whole by a profile in a later request of the same server, also when the profile starts mid-script
--SKIPIF--
<?php
if (!function_exists('proc_open')) die('skip proc_open needed');
if (!file_exists(getenv('KORVANE_PHP_EXTENSION_DIR') . '/opcache.so')) die('skip opcache.so not installed');
?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn-idle-' . getmypid();
@mkdir($dir);
file_put_contents("$dir/r.php", <<<'PHP'
<?php
function leaf($x) { return strlen($x); }  // strlen compiles to an instruction
function mid() { return leaf('ab') + array_sum(array_map(fn($v) => leaf($v), ['a', 'bc'])); }
class K { function run() { return mid(); } }
if (isset($_GET['p'])) korvane_test_profile_start(0);
$r = (new K)->run();
if (isset($_GET['p'])) {
  korvane_test_profile_stop();
  $edges = [];
  foreach (korvane_test_profile_edges() as $k => $e) if (!str_contains($k, 'korvane_test') && !str_starts_with($k, 'main()')) $edges[] = "$k {$e['ct']}";
  sort($edges);
  echo implode("\n", $edges), "\n";
}
echo "r=$r\n";
PHP);
$cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'zend_extension=opcache.so', '-d', 'opcache.enable_cli=1',
        '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'), '-S', '127.0.0.1:0', '-t', $dir];
$server = proc_open($cmd, [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
preg_match('/127\.0\.0\.1:(\d+)/', fgets($pipes[2]), $m);
$url = "http://127.0.0.1:{$m[1]}/r.php";
echo file_get_contents($url), file_get_contents($url), file_get_contents("$url?p=1");
proc_terminate($server);
proc_close($server);
unlink("$dir/r.php");
rmdir($dir);
?>
--EXPECTF--
r=5
r=5
K::run==>mid 1
mid==>array_sum 1
mid==>leaf 1
mid==>{closure}::%s/r.php/3-3 2
run_init::%s/r.php==>K::run 1
{closure}::%s/r.php/3-3==>leaf 2
r=5
