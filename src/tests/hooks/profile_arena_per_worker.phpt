--TEST--
the profile arena is made by a worker's first profile, not by its idle requests, and kept (empty) for its next profiles
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn-arena-' . getmypid();
@mkdir($dir);
file_put_contents("$dir/r.php", <<<'PHP'
<?php
$before = korvane_test_profile_arena_bytes();
if (isset($_GET['p'])) {
  korvane_test_profile_start(0);
  str_repeat('a', 2);
  $during = korvane_test_profile_arena_bytes();
  korvane_test_profile_stop();
  $seen = count(array_filter(array_keys(korvane_test_profile_edges()), fn($k) => str_ends_with($k, '==>str_repeat')));
  echo "profiled: before $before, during $during, str_repeat edges $seen\n";
} else {
  echo "idle: $before\n";
}
PHP);
$cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'), '-S', '127.0.0.1:0', '-t', $dir];
$server = proc_open($cmd, [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
preg_match('/127\.0\.0\.1:(\d+)/', fgets($pipes[2]), $m);
$url = "http://127.0.0.1:{$m[1]}/r.php";
foreach (['', '?p=1', '', '?p=1'] as $q) echo file_get_contents($url . $q);
proc_terminate($server);
proc_close($server);
unlink("$dir/r.php");
rmdir($dir);
?>
--EXPECT--
idle: 0
profiled: before 0, during 2097152, str_repeat edges 1
idle: 2097152
profiled: before 2097152, during 2097152, str_repeat edges 1
