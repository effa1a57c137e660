--TEST--
configured arguments in call names: positions from both ends, array keys, value texts and escaping
--FILE--
<?php
class A { function run($x) {} }
class B extends A {}
function three($a, $b, $c) {}
function one($a) {}
function keyed($opts) {}
function extra($a, ...$rest) {}
$stream = fopen('php://memory', 'r');
$closed = fopen('php://memory', 'r');
fclose($closed);

korvane_test_profile_start(0x40, [
  'A::run' => [1],
  'three' => [-1, 0, 7, 1],
  'one' => [1],
  'keyed' => [[1, 'id'], [1, 'missing']],
  'extra' => [3],
]);
(new B)->run(5);
three('x', 'y', 'a&b=c');
one(null);
one(true);
one(false);
one(1.5);
one([1, 2]);
one(new B);
one(new class {});
one("line\nfeed@x");
one($stream);
one($closed);
keyed(['id' => 42]);
keyed('not an array');
extra(1, 2, 'third');
korvane_test_profile_stop();
foreach (korvane_test_profile_edges() as $key => $edge) {
  if (str_starts_with($key, 'run_init::') && !str_contains($key, 'korvane_test_') && !str_contains($key, 'fopen')) {
    echo substr($key, strpos($key, '==>') + 3), "\n";
  }
}
?>
--EXPECT--
A::run?1=5&called_class=B
three?3=a%26b%3Dc&1=x
one?1=null
one?1=true
one?1=false
one?1=1.500000
one?1=[]
one?1=B
one?1=anonymous-class
one?1=line%0Afeed%40x
one?1=MEMORY
one?1=closed resource
keyed?1.id=42
keyed
extra?3=third
