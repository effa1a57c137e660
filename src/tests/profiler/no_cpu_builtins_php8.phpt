--TEST--
pure functions of PHP 7 and 8 are measured by wall time only (their CPU time is their wall time), unlike a function that waits
--FILE--
<?php
korvane_test_profile_start(0x2);
for ($i = 0; $i < 300; $i++) {
  str_starts_with('abc', 'a'); str_contains('abc', 'b'); str_ends_with('abc', 'c');
  array_key_first([1]); array_key_last([1]); array_is_list([1]); is_countable([]);
  hrtime(true); get_debug_type($i); spl_object_id(new stdClass); fdiv(1, 3); intdiv(7, 2);
}
usleep(2000);
korvane_test_profile_stop();
foreach (korvane_test_profile_edges() as $k => $e) {
  if (preg_match('/==>(\w+)$/', $k, $m) && !str_starts_with($m[1], 'korvane_test')) {
    echo $m[1], ' ', $e['ct'], ' ', $e['cpu'] === $e['wt'] ? 'cpu=wall' : 'cpu measured', "\n";
  }
}
?>
--EXPECT--
str_starts_with 300 cpu=wall
str_contains 300 cpu=wall
str_ends_with 300 cpu=wall
array_key_first 300 cpu=wall
array_key_last 300 cpu=wall
array_is_list 300 cpu=wall
is_countable 300 cpu=wall
hrtime 300 cpu=wall
get_debug_type 300 cpu=wall
spl_object_id 300 cpu=wall
fdiv 300 cpu=wall
intdiv 300 cpu=wall
usleep 1 cpu measured
