--TEST--
KorvaneProbe peak memory: a profile continued on one connection reports the peak of its enabled sections only; after discard the peak starts afresh
--SKIPIF--
<?php if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO'); ?>
--FILE--
<?php
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_peak_' . getmypid();
@mkdir($dir);
$script = <<<'PHP'
<?php
$p = new KorvaneProbe('a=1&signature=S', 'id', 'tok', $argv[1]);
$p->enable();
$x = str_repeat('a', 8 << 20); unset($x);           // enabled: about 8 MiB
$p->disable();
$x = str_repeat('b', 24 << 20); unset($x);          // disabled: about 24 MiB, not counted
$p->enable();
$p->disable();
$p->enable();
$p->discard();
$p->enable();                                        // after discard: from the current usage
$p->disable();
PHP;
file_put_contents("$dir/script.php", $script);
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec",
    [['readblank', "write:Korvane-Response: continue=false&first_sample=true\n\n", 'readall']]);
$cmd = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('KORVANE_SO'), '-d', 'memory_limit=256M',
        "$dir/script.php", "unix://$dir/agent.sock"];
$proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
echo stream_get_contents($pipes[1]), stream_get_contents($pipes[2]);
proc_close($proc);
$text = korvane_test_peer_received($peer, "$dir/rec");
// Each body ends its summary with request-pmu; the header has one too.
preg_match_all('/^response-code: .*\nrequest-end: .*\nrequest-mu: \d+\nrequest-pmu: (\d+)$/m', $text, $m);
foreach ($m[1] as $i => $pmu) {
    $mib = (int) $pmu >> 20;
    echo 'body ', $i + 1, ': ', $mib >= 24 ? 'at least 24 MiB' : ($mib >= 8 ? '8 to 24 MiB' : 'below 8 MiB'), "\n";
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
body 1: 8 to 24 MiB
body 2: 8 to 24 MiB
body 3: below 8 MiB
