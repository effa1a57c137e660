--TEST--
the information page shows the profiling heap in KiB while a profile runs, and 0 otherwise
--FILE--
<?php
function heap_row() {
    ob_start();
    phpinfo(INFO_MODULES);
    preg_match('/^Profiling heap memory => (.*)$/m', ob_get_clean(), $m);
    return $m[1];
}
echo heap_row(), "\n";
var_dump(korvane_test_start_profile());
// The 2 MiB profile arena and the 2560-byte frame arena, rounded down.
echo heap_row(), "\n";
?>
--EXPECT--
0 Kb
bool(true)
2050 Kb
