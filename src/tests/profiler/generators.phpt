--TEST--
generators: creation, resumes, Generator methods named after the generator and its caller, delegation
--FILE--
<?php
function gen() { yield 1; yield 2; }
function inner() { yield 10; }
function outer() { yield from inner(); yield 3; }
class Repo { function rows() { foreach (gen() as $v) {} $g = gen(); $g->current(); $g->next(); $g->current(); } }
$closureGen = function () { yield 'a'; };
korvane_test_profile_start(0);
foreach (gen() as $v) {}
(new Repo)->rows();
foreach (outer() as $v) {}
foreach ($closureGen() as $v) {}
korvane_test_profile_stop();
foreach (korvane_test_profile_edges() as $k => $e) if (!str_contains($k, 'korvane_test')) echo $k, ' ', $e['ct'], "\n";
?>
--EXPECT--
run_init::profiler/generators.php==>gen 1
run_init::profiler/generators.php==>{generator}gen 2
Repo::rows==>gen 2
Repo::rows==>{generator}gen 2
Repo::rows==>{generator}Repo::gen::current 2
Repo::rows==>{generator}Repo::gen::next 1
run_init::profiler/generators.php==>Repo::rows 1
run_init::profiler/generators.php==>outer 1
{generator}outer==>inner 1
run_init::profiler/generators.php==>{generator}outer 2
run_init::profiler/generators.php==>{generator}inner 1
run_init::profiler/generators.php==>{closure}::profiler/generators.php/6-6 2
main()==>run_init::profiler/generators.php 1
main() 1
