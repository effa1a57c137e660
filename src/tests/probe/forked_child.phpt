--TEST--
A child forked while its parent profiles sends nothing and logs that it was forked; the parent's profile reaches the agent once, with the calls made before the fork
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
if (!function_exists('pcntl_fork')) die('skip needs pcntl');
?>
--FILE--
<?php
require __DIR__ . '/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_fork_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/script.php", <<<'PHP'
<?php
function before() { return str_repeat('b', 2); }
function in_child() { return str_repeat('c', 2); }
before();
$pid = pcntl_fork();
if ($pid === 0) { in_child(); echo "child ", getmypid(), "\n"; exit(0); }
pcntl_waitpid($pid, $status);
echo "parent ", getmypid(), "\n";
PHP);
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec",
    [['readblank', "write:Korvane-Response: continue=false&first_sample=true\n\n", 'readall']]);
$p = proc_open([PHP_BINARY, '-n', '-d', 'extension=' . getenv('KORVANE_SO'), '-d', 'korvane.log_level=3',
                '-d', "korvane.log_file=$dir/log", '-d', "korvane.agent_socket=unix://$dir/agent.sock", "$dir/script.php"],
               [1 => ['pipe', 'w']], $pipes, null, ['KORVANE_QUERY' => 'a=1&signature=S']);
$out = stream_get_contents($pipes[1]);
echo "exit: ", proc_close($p), "\n";
preg_match('/child (\d+)/', $out, $child);
preg_match('/parent (\d+)/', $out, $parent);
$got = korvane_test_peer_received($peer, "$dir/rec");
echo "profiles received: ", substr_count($got, "file-format: KorvaneProbe\n"), "\n";
echo "calls before the fork: ", str_contains($got, '==>before//') ? 'yes' : 'no', "\n";
echo "calls of the child: ", str_contains($got, 'in_child') ? 'yes' : 'no', "\n";
foreach (file("$dir/log", FILE_IGNORE_NEW_LINES) as $line) {
    if (!preg_match('/\((\d+)\): (.*forked.*)$/', $line, $m)) continue;
    echo $m[1] === $child[1] ? 'child' : ($m[1] === $parent[1] ? 'parent' : 'other'), ": $m[2]\n";
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
exit: 0
profiles received: 1
calls before the fork: yes
calls of the child: no
child: [Info] Process have been forked/threaded, discarding probe flush
