--TEST--
internal functions: framed by default, none with no_builtins, and callback runners are skipped so callbacks hang under the caller
--FILE--
<?php
namespace App;
function cb($x) { return $x; }
function work() {
  str_repeat('x', 2);
  array_map('App\cb', [1]);
  call_user_func('App\cb', 1);
}
function show() {
  foreach (korvane_test_profile_edges() as $key => $edge) {
    if (!str_contains($key, 'korvane_test_') && !str_starts_with($key, 'main()')) echo $key, ' ', $edge['ct'], "\n";
  }
}
korvane_test_profile_start(0);
work();
korvane_test_profile_stop();
show();
korvane_test_profile_close();
echo "--\n";
korvane_test_profile_start(0x1);
work();
korvane_test_profile_stop();
show();
?>
--EXPECT--
App\work==>str_repeat 1
App\work==>App\cb 2
run_init::profiler/builtins.php==>App\work 1
--
App\work==>App\cb 2
run_init::profiler/builtins.php==>App\work 1
