--TEST--
included files and evaluated code get compile, eval and run_init frames
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn_inc_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/lib.php", "<?php\nfunction from_lib() {}\nfrom_lib();\n");
korvane_test_profile_start(0);
include "$dir/lib.php";
eval('from_lib();');
korvane_test_profile_stop();
unlink("$dir/lib.php");
rmdir($dir);
$me = 'run_init::profiler/compile_and_eval.php';
$lib = 'kvn_inc_' . getmypid() . '/lib.php';
foreach (korvane_test_profile_edges() as $key => $edge) {
  if (str_contains($key, 'korvane_test_') || str_contains($key, 'unlink') || str_contains($key, 'file_put')) continue;
  echo str_replace($lib, 'LIB', $key), ' ', $edge['ct'], "\n";
}
?>
--EXPECT--
run_init::profiler/compile_and_eval.php==>compile::LIB 1
run_init::LIB==>from_lib 1
run_init::profiler/compile_and_eval.php==>run_init::LIB 1
run_init::profiler/compile_and_eval.php==>eval::profiler/compile_and_eval.php(7) : eval()'d code 1
run_init::profiler/compile_and_eval.php(7) : eval()'d code==>from_lib 1
run_init::profiler/compile_and_eval.php==>run_init::profiler/compile_and_eval.php(7) : eval()'d code 1
main()==>run_init::profiler/compile_and_eval.php 1
main() 1
