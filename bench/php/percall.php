<?php
// percall.php: per-call cost.  argv[1] = N (calls per kind); argv[2] = the kinds
// to run, comma-separated (default: all of them; "none" = only the empty loop).
// Times an empty loop, then N calls of each kind: an empty user function, an
// empty method, an empty static method, a closure, and an internal function
// (abs(), which the compiler does not turn into an opcode as it does strlen()).
// Prints {"kind": seconds_for_N_calls_minus_empty_loop, ...} on stderr.
// Instruction counts use one kind per run: (Ir of a kind - Ir of "none") / N.
function empty_fn() {}
final class K { public function m() {} public static function s() {} }

function loop_empty(int $n) { for ($i = 0; $i < $n; $i++) { } }
function loop_fn(int $n) { for ($i = 0; $i < $n; $i++) { empty_fn(); } }
function loop_method(int $n) { $o = new K(); for ($i = 0; $i < $n; $i++) { $o->m(); } }
function loop_static(int $n) { for ($i = 0; $i < $n; $i++) { K::s(); } }
function loop_closure(int $n) { $f = function () {}; for ($i = 0; $i < $n; $i++) { $f(); } }
function loop_internal(int $n) { for ($i = 0; $i < $n; $i++) { abs($i); } }

$n = (int)($argv[1] ?? 5000000);
$kinds = ['fn', 'method', 'static', 'closure', 'internal'];
if (isset($argv[2])) { $kinds = $argv[2] === 'none' ? [] : explode(',', $argv[2]); }
$res = [];
foreach (array_merge(['empty'], $kinds) as $k) {
    $f = "loop_$k";
    $t0 = hrtime(true);
    $f($n);
    $res[$k] = (hrtime(true) - $t0) / 1e9;
}
$out = ['n' => $n, 'empty_loop_s' => $res['empty'],
        'jit' => function_exists('opcache_get_status') && (opcache_get_status(false)['jit']['on'] ?? false)];
foreach ($res as $k => $s) { if ($k !== 'empty') { $out[$k] = $s - $res['empty']; } }
echo "done\n";
fwrite(STDERR, json_encode($out) . "\n");
