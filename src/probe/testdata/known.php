<?php
// A script whose call graph the end-to-end test knows: mid() twice, leaf() 3 + 4 times.
function leaf($i) { return $i * 2; }
function mid($n) { $s = 0; for ($i = 0; $i < $n; $i++) { $s += leaf($i); } return $s; }
echo "sum=", mid(3) + mid(4), "\n";
exit((int) ($_GET['code'] ?? $argv[1] ?? 0));
