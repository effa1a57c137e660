--TEST--
call names: recursion levels, declaring and called classes, anonymous classes and closures by file and lines
--FILE--
<?php
function f($n) { if ($n > 0) f($n - 1); }
class A { function run() {} static function make() { return new static; } }
class B extends A {}
class C extends A {}
$anon = new class extends A {
  function own() {}
};
$closure = function () {
  return 1;
};

korvane_test_profile_start(0);
f(2);
f(0);
(new B)->run();
(new C)->run();
(new A)->run();
(new C)->run();
(new B)->run();
B::make();
$anon->run();
$anon->own();
$closure();
for ($i = 0; $i < 2; $i++) {  // closures of internal functions: a fresh object each time
  $c = Closure::fromCallable($i ? 'strtoupper' : 'strtolower');
  $c('a');
  unset($c);
}
korvane_test_profile_stop();
foreach (korvane_test_profile_edges() as $key => $edge) {
  if (!str_contains($key, 'korvane_test_')) echo $key, ' ', $edge['ct'], "\n";
}
?>
--EXPECT--
f@1==>f@2 1
f==>f@1 1
run_init::profiler/call_names.php==>f 2
run_init::profiler/call_names.php==>A::run?called_class=B 2
run_init::profiler/call_names.php==>A::run?called_class=C 2
run_init::profiler/call_names.php==>A::run 1
run_init::profiler/call_names.php==>A::make?called_class=B 1
run_init::profiler/call_names.php==>A::run::profiler/call_names.php/6-8?called_class=A@anonymous 1
run_init::profiler/call_names.php==>A::own::profiler/call_names.php/6-8 1
run_init::profiler/call_names.php==>{closure}::profiler/call_names.php/9-11 1
run_init::profiler/call_names.php==>Closure::fromCallable 2
run_init::profiler/call_names.php==>strtolower 1
run_init::profiler/call_names.php==>strtoupper 1
main()==>run_init::profiler/call_names.php 1
main() 1
