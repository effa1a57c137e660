--TEST--
light mode: no edges; a selected call is recorded as timespan under its real caller, and unselected calls leave nothing
--FILE--
<?php
function picked() { str_repeat('a', 1); }
function unpicked() {}
function outer() { picked(); unpicked(); }
// Extended tracing sample in light mode, timespans on, "picked" selected by name.
korvane_test_profile_start(0x400, [], 0xa0, ['picked']);
outer();
unpicked();
picked();
korvane_test_profile_stop();
var_dump(korvane_test_profile_edges());
echo json_encode(korvane_test_profile_timespans()), "\n";
?>
--EXPECT--
array(0) {
}
[[2,null],[4,"outer==>picked"],[2,null],[4,"run_init::profiler\/light_mode.php==>picked"]]
