--TEST--
KorvaneProbe's own methods are not profiled, addMarker excepted, whether named first or from the cache
--FILE--
<?php
function work() {
  $p = KorvaneProbe::getMainInstance();
  KorvaneProbe::addMarker('m');
  $p->isEnabled();
  str_repeat('x', 2);
}
korvane_test_profile_start(0);
work();
work();
korvane_test_profile_stop();
foreach (korvane_test_profile_edges() as $key => $edge) {
  if (!str_contains($key, 'korvane_test_') && !str_starts_with($key, 'main()')) echo $key, ' ', $edge['ct'], "\n";
}
?>
--EXPECT--
work==>KorvaneProbe::addMarker 2
work==>str_repeat 2
run_init::profiler/probe_methods.php==>work 2
