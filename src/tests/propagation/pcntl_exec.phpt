--TEST--
pcntl_exec in a profiled command-line script: the profile is dropped with a warning and the new program gets the query in KORVANE_QUERY (set in the environment, or added to an environment array that lacks it)
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
if (!function_exists('pcntl_exec')) die('skip needs pcntl');
?>
--FILE--
<?php
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_pcntl_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/child.php", '<?php echo "child sees: ", getenv("KORVANE_QUERY") ?: "(none)", " A=", getenv("A") ?: "-", "\n";');
$calls = [
    'inherited environment' => "pcntl_exec(PHP_BINARY, ['-n', '$dir/child.php']);",
    'environment array' => "pcntl_exec(PHP_BINARY, ['-n', '$dir/child.php'], ['A' => 'b']);",
    'array with its own query' => "pcntl_exec(PHP_BINARY, ['-n', '$dir/child.php'], ['KORVANE_QUERY' => 'own']);",
];
foreach ($calls as $name => $call) {
    file_put_contents("$dir/parent.php", "<?php echo 'parent', PHP_EOL; $call");
    $peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec",
        [['readblank', "write:Korvane-Response: continue=false&first_sample=true\n\n", 'readall']]);
    $cmd = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('KORVANE_SO'), '-d', "korvane.agent_socket=unix://$dir/agent.sock",
            '-d', 'korvane.log_level=2', "$dir/parent.php"];
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null,
                   ['KORVANE_QUERY' => 'a=1&signature=S', 'PATH' => getenv('PATH')]);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    proc_close($p);
    $sent = korvane_test_peer_received($peer, "$dir/rec");
    echo "== $name\n", $out, preg_replace('/^.*\(\d+\): /m', '', $err);
    echo "profile sent: ", str_contains($sent, 'main()') ? 'yes' : 'no', "\n";
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
== inherited environment
parent
child sees: a=1&signature=S A=-
[Warning] pcntl_exec() called: profiling might stop abruptly as the PHP process is going to be replaced
profile sent: no
== environment array
parent
child sees: a=1&signature=S A=b
[Warning] pcntl_exec() called: profiling might stop abruptly as the PHP process is going to be replaced
profile sent: no
== array with its own query
parent
child sees: own A=-
[Warning] pcntl_exec() called: profiling might stop abruptly as the PHP process is going to be replaced
profile sent: no
