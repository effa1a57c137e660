--TEST--
fibers: each fiber keeps its own open frames, so calls made while a fiber is suspended stay on the resumer's edges
--FILE--
<?php
function step() { Fiber::suspend(1); usleep(1); }
function task() { step(); return 2; }
function other() {}
korvane_test_profile_start(0);
$fiber = new Fiber('task');
$fiber->start();
other();
$fiber->resume();
other();
$open = new Fiber(function () { step(); });
$open->start();  // still suspended when the profile stops
korvane_test_profile_stop();
foreach (korvane_test_profile_edges() as $k => $e) if (!str_contains($k, 'korvane_test')) echo $k, ' ', $e['ct'], "\n";
?>
--EXPECT--
run_init::profiler/fibers.php==>Fiber::__construct 2
run_init::profiler/fibers.php==>Fiber::start 2
run_init::profiler/fibers.php==>other 2
step==>Fiber::suspend 2
step==>usleep 1
task==>step 1
task 1
run_init::profiler/fibers.php==>Fiber::resume 1
main()==>run_init::profiler/fibers.php 1
main() 1
{closure}::profiler/fibers.php/11-11==>step 1
{closure}::profiler/fibers.php/11-11 1
