--TEST--
generators with typed, defaulted and variadic parameters: the call that builds the generator is named as a plain call, its resumes as the generator
--FILE--
<?php
function typed(int $n) { yield $n; }
function defaulted($n = 5) { yield $n; }
function both(string $s, int ...$rest) { yield $s; yield from $rest; }
class Rows { function each(array $a = []) { foreach ($a as $x) yield $x; } }
korvane_test_profile_start(0);
foreach (typed(1) as $v) {}
foreach (defaulted() as $v) {}
foreach (defaulted(2) as $v) {}
foreach (both('a', 1, 2) as $v) {}
foreach ((new Rows)->each([1, 2]) as $v) {}
korvane_test_profile_stop();
$edges = [];
foreach (korvane_test_profile_edges() as $k => $e) if (str_starts_with($k, "run_init::") && !str_contains($k, "korvane_test")) $edges[] = "$k {$e['ct']}";
sort($edges);
echo implode("\n", $edges), "\n";
?>
--EXPECT--
run_init::profiler/generator_arguments.php==>Rows::each 1
run_init::profiler/generator_arguments.php==>both 1
run_init::profiler/generator_arguments.php==>defaulted 2
run_init::profiler/generator_arguments.php==>typed 1
run_init::profiler/generator_arguments.php==>{generator}Rows::each 3
run_init::profiler/generator_arguments.php==>{generator}both 2
run_init::profiler/generator_arguments.php==>{generator}defaulted 2
run_init::profiler/generator_arguments.php==>{generator}typed 1
