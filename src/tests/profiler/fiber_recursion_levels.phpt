--TEST--
fibers: recursion levels count each fiber's own open frames, not those parked in suspended fibers or in the resumer
--FILE--
<?php
function rec($n) { if ($n > 0) rec($n - 1); }
function outer($n, $fibers) {
  if ($n > 0) { outer($n - 1, $fibers); return; }
  // Three levels of outer are open here; the fiber's outer starts at level 0.
  $f = new Fiber(function () { outer2(); Fiber::suspend(); rec(0); });
  $f->start();
  $fibers[] = $f;
}
function outer2() { rec(1); }
korvane_test_profile_start(0);
$fibers = new ArrayObject();
for ($i = 0; $i < 5; $i++) {
  $f = new Fiber(function () { rec(1); Fiber::suspend(); rec(0); });
  $f->start();
  $fibers[] = $f;
}
outer(2, $fibers);
foreach ($fibers as $f) $f->resume();
rec(0);
korvane_test_profile_stop();
$edges = [];
foreach (korvane_test_profile_edges() as $k => $e) {
  if (preg_match('/==>(rec|outer)/', $k)) $edges[] = "$k {$e['ct']}";
}
sort($edges);
echo implode("\n", $edges), "\n";
?>
--EXPECT--
outer2==>rec 1
outer==>outer@1 1
outer@1==>outer@2 1
rec==>rec@1 6
run_init::profiler/fiber_recursion_levels.php==>outer 1
run_init::profiler/fiber_recursion_levels.php==>rec 1
{closure}::profiler/fiber_recursion_levels.php/14-14==>rec 10
{closure}::profiler/fiber_recursion_levels.php/6-6==>outer2 1
{closure}::profiler/fiber_recursion_levels.php/6-6==>rec 1
