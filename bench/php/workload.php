<?php
// A call-heavy workload: user functions, methods, closures and internal calls, so
// that per-call hooks of the extension show in the figure.
function fib(int $n): int { return $n < 2 ? $n : fib($n - 1) + fib($n - 2); }

final class Acc {
    private array $parts = [];
    public function add(string $s): void { $this->parts[] = strtoupper($s); }
    public function total(): int { return strlen(implode(',', $this->parts)); }
}

$start = hrtime(true);
$sum = fib(25);
$acc = new Acc();
$inc = fn(int $x): int => $x + 1;
for ($i = 0; $i < 200000; $i++) {
    $acc->add(str_repeat('a', $i % 7));
    $sum = $inc($sum) - 1;
}
$sum += $acc->total();
printf("%d %.3f\n", $sum, (hrtime(true) - $start) / 1e6);
