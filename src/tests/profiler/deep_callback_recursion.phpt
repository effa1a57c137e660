--TEST--
recursion through internal callbacks (array_map, usort) at a depth plain PHP completes runs to its end idle and while profiling; the calls past the stack guard are counted in one debug line
--FILE--
<?php
$php = escapeshellarg(getenv('TEST_PHP_EXECUTABLE')) . ' -n -d memory_limit=1G -d korvane.log_level=4 -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'));
// Depths plain PHP completes with an 8 MB stack (it fails near 13000 and 8500).
$cases = [
  'array_map 8000' => 'function r($n) { return $n === 0 ? 0 : 1 + array_map(fn($x) => r($x), [$n - 1])[0]; }',
  'usort 6000' => 'function r($n) { if ($n === 0) return 0; $a = [1, 2]; $d = 0; usort($a, function ($x, $y) use ($n, &$d) { if (!$d) $d = r($n - 1); return $x <=> $y; }); return 1 + $d; }',
];
foreach ($cases as $name => $code) {
  $depth = (int)explode(' ', $name)[1];
  foreach (['idle' => '', 'profiled' => 'korvane_test_profile_start(0x6);'] as $mode => $start) {
    $script = $code . $start . ' echo r(' . $depth . '), "\n";';
    $out = shell_exec("sh -c " . escapeshellarg("ulimit -c 0; ulimit -s 8192; $php -r " . escapeshellarg($script) . '; echo rc=$?') . ' 2>&1');
    $guard = preg_match_all('/\[Debug\] Stack guard: [1-9]\d* calls near the end of the C stack were not profiled, nor the calls they made$/m', $out);
    $out = preg_replace('/^.*\[(Debug|Info)\].*\n/m', '', $out);
    echo "$name $mode: ", str_replace("\n", ' ', trim($out)), " guard lines=$guard\n";
  }
}
?>
--EXPECT--
array_map 8000 idle: 8000 rc=0 guard lines=0
array_map 8000 profiled: 8000 rc=0 guard lines=1
usort 6000 idle: 6000 rc=0 guard lines=0
usort 6000 profiled: 6000 rc=0 guard lines=1
