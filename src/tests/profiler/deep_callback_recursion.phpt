--TEST--
recursion on the C stack (through array_map, usort and call_user_func callbacks, mixed with plain user recursion) runs to its end idle and while profiling at 95 % of the deepest level plain PHP completes with a 1 MB stack; the calls past the stack guard are counted in one debug line
--FILE--
<?php
$php = escapeshellarg(getenv('TEST_PHP_EXECUTABLE')) . ' -n -d memory_limit=2G';
$ext = ' -d korvane.log_level=4 -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'));
$cases = [
  'array_map' => 'function r($n) { return $n === 0 ? 0 : 1 + array_map(fn($x) => r($x), [$n - 1])[0]; }',
  'usort' => 'function r($n) { if ($n === 0) return 0; $a = [1, 2]; $d = 0; usort($a, function ($x, $y) use ($n, &$d) { if (!$d) $d = r($n - 1); return $x <=> $y; }); return 1 + $d; }',
  'call_user_func' => 'function r($n) { $c = "call_user_func"; return $n === 0 ? 0 : 1 + $c("r", $n - 1); }',
  'user and array_map' => 'function u($n) { return $n % 4 ? 1 + r($n - 1) : 1 + array_map(fn($x) => r($x), [$n - 1])[0]; } function r($n) { return $n <= 0 ? 0 : u($n); }',
  'user' => 'function r($n) { return $n === 0 ? 0 : 1 + r($n - 1); }',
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
  // The deepest level plain PHP completes, to within 1 % (plain user recursion
  // does not recurse on the C stack: it stops at the cap, far deeper than the
  // hooked calls could go on this stack).
  $lo = 100;
  $hi = 200;
  while ($hi <= 20000 && completes($php, $code, $hi)) [$lo, $hi] = [$hi, $hi * 2];
  if ($hi > 20000) $lo = $hi = 20000;
  while ($hi - $lo > $lo / 100) {
    $mid = intdiv($lo + $hi, 2);
    if (completes($php, $code, $mid)) $lo = $mid; else $hi = $mid;
  }
  $depth = intdiv($lo * 95, 100);
  foreach (['idle' => '', 'profiled' => 'korvane_test_profile_start(0x6);'] as $mode => $start) {
    $out = run($php . $ext, $code . $start, $depth);
    $guard = preg_match_all('/\[Debug\] Stack guard: [1-9]\d* calls near the end of the C stack were not profiled, nor the calls they made$/m', $out);
    $out = preg_replace('/^.*\[(Debug|Info)\].*\n/m', '', $out);
    $out = str_replace("$depth\n", 'the depth ', $out);
    echo "$name $mode: ", str_replace("\n", ' ', trim($out)), " guard lines=$guard\n";
  }
}
?>
--EXPECT--
array_map idle: the depth rc=0 guard lines=0
array_map profiled: the depth rc=0 guard lines=1
usort idle: the depth rc=0 guard lines=0
usort profiled: the depth rc=0 guard lines=1
call_user_func idle: the depth rc=0 guard lines=0
call_user_func profiled: the depth rc=0 guard lines=1
user and array_map idle: the depth rc=0 guard lines=0
user and array_map profiled: the depth rc=0 guard lines=1
user idle: the depth rc=0 guard lines=0
user profiled: the depth rc=0 guard lines=1
