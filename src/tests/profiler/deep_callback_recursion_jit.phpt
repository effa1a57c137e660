--TEST--
with opcache's JIT configured (engine observers) callback recursion through array_map and usort, alone and mixed with user recursion, runs to its end idle and while profiling at 95 % of the deepest level plain PHP with the same settings completes with a 1 MB stack
--SKIPIF--
<?php
if (!file_exists(getenv('KORVANE_PHP_EXTENSION_DIR') . '/opcache.so')) die('skip opcache.so not installed');
?>
--FILE--
<?php
// Code given with -r runs in the engine's own loop, never compiled by the JIT:
// there registered observers cost plain PHP a frame per internal call level.
$php = escapeshellarg(getenv('TEST_PHP_EXECUTABLE')) . ' -n -d memory_limit=2G -d zend_extension=opcache.so'
     . ' -d opcache.enable_cli=1 -d opcache.jit=tracing -d opcache.jit_buffer_size=16M';
$ext = ' -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'));
$cases = [
  'array_map' => 'function r($n) { return $n === 0 ? 0 : 1 + array_map(fn($x) => r($x), [$n - 1])[0]; }',
  'usort' => 'function r($n) { if ($n === 0) return 0; $a = [1, 2]; $d = 0; usort($a, function ($x, $y) use ($n, &$d) { if (!$d) $d = r($n - 1); return $x <=> $y; }); return 1 + $d; }',
  'user and array_map' => 'function u($n) { return $n % 4 ? 1 + r($n - 1) : 1 + array_map(fn($x) => r($x), [$n - 1])[0]; } function r($n) { return $n <= 0 ? 0 : u($n); }',
];
// A small stack keeps the runs short: the guard keeps half of any stack above
// 512 KB for calls without hooks, so 1 MB is as hard a case as the usual 8 MB.
function run(string $cmd, string $code, int $depth): string {
  $script = $code . ' echo r(' . $depth . '), "\n";';
  return shell_exec('sh -c ' . escapeshellarg("ulimit -c 0; ulimit -s 1024; $cmd -r " . escapeshellarg($script) . ' 2>&1; echo rc=$?') . ' 2>&1');
}
function completes(string $cmd, string $code, int $depth): bool {
  return trim(run($cmd, $code, $depth)) === "$depth\nrc=0";
}
foreach ($cases as $name => $code) {
  $lo = 100;
  $hi = 200;
  while ($hi <= 20000 && completes($php, $code, $hi)) [$lo, $hi] = [$hi, $hi * 2];
  while ($hi - $lo > $lo / 100) {
    $mid = intdiv($lo + $hi, 2);
    if (completes($php, $code, $mid)) $lo = $mid; else $hi = $mid;
  }
  $depth = intdiv($lo * 95, 100);
  foreach (['idle' => '', 'profiled' => 'korvane_test_profile_start(0x6);'] as $mode => $start) {
    $out = run($php . $ext, $code . $start, $depth);
    echo "$name $mode: ", str_replace("\n", ' ', trim(str_replace("$depth\n", 'the depth ', $out))), "\n";
  }
}
?>
--EXPECT--
array_map idle: the depth rc=0
array_map profiled: the depth rc=0
usort idle: the depth rc=0
usort profiled: the depth rc=0
user and array_map idle: the depth rc=0
user and array_map profiled: the depth rc=0
