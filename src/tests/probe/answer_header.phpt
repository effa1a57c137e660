--TEST--
Answer header: the agent's reply line after a handshake, one header line even when the reply holds a carriage return, none after a refusal
--SKIPIF--
<?php
if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO');
exec('command -v php-cgi', $o, $rc); if ($rc !== 0) die('skip needs php-cgi');
?>
--FILE--
<?php
require __DIR__ . '/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_answer_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/index.php", '<?php echo "page\n";');
$replies = [
    'continue' => "Korvane-Response: continue=true&progress=33&wait=0&first_sample=true\nKorvane-Keys: 60;K\n\n",
    'carriage return inside' => "Korvane-Response: continue=false\rSet-Cookie: a=b\nKorvane-Keys: 60;K\n\n",
    'error reply' => "Korvane-Error: 205 Signature 'x' is invalid\n\n",
];
foreach ($replies as $name => $reply) {
    $peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec", [['readblank', "write:$reply", 'readall']]);
    $env = ['REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => 'GET', 'SCRIPT_FILENAME' => "$dir/index.php",
            'HTTP_X_KORVANE_QUERY' => 'a=1&signature=S', 'PATH' => getenv('PATH')];
    $p = proc_open(['php-cgi', '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'),
                    '-d', "korvane.agent_socket=unix://$dir/agent.sock"], [1 => ['pipe', 'w']], $pipes, null, $env);
    $out = stream_get_contents($pipes[1]);
    proc_close($p);
    korvane_test_peer_received($peer, "$dir/rec");
    [$head, $body] = explode("\r\n\r\n", $out, 2);
    $lines = array_values(array_filter(explode("\r\n", $head), fn($l) => !preg_match('/^(X-Powered-By|Content-type):/', $l)));
    echo "== $name: ", json_encode($lines), " body=", json_encode($body), "\n";
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
== continue: ["X-Korvane-Response: continue=true&progress=33&wait=0&first_sample=true"] body="page\n"
== carriage return inside: ["X-Korvane-Response: continue=false Set-Cookie: a=b"] body="page\n"
== error reply: [] body="page\n"
