--TEST--
POST requests asking for the project files: the answer header carries the reply with the file's size or its absence, the body carries the YAML file or the multipart dump, and nothing is profiled
--SKIPIF--
<?php
if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO');
exec('command -v php-cgi', $o, $rc); if ($rc !== 0) die('skip needs php-cgi');
?>
--FILE--
<?php
require __DIR__ . '/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_dumps_' . getmypid();
@mkdir("$dir/www/.korvane", 0777, true);
file_put_contents("$dir/www/index.php", '<?php echo "script ran\n";');
file_put_contents("$dir/www/.korvane/b.yml", "b: 1\n");

function cgi(string $dir, string $method, string $ids): array {
    $peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec",
        [['readblank', "write:Korvane-Response: continue=false&first_sample=true\nKorvane-Keys: 60;K\n\n", 'readall']]);
    $env = ['REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => $method, 'SCRIPT_FILENAME' => "$dir/www/index.php",
            'HTTP_X_KORVANE_QUERY' => "agentIds=$ids&signature=S", 'PATH' => getenv('PATH')];
    $p = proc_open(['php-cgi', '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'),
                    '-d', "korvane.agent_socket=unix://$dir/agent.sock"], [0 => ['pipe', 'r'], 1 => ['pipe', 'w']], $pipes, null, $env);
    fclose($pipes[0]);
    $out = stream_get_contents($pipes[1]);
    proc_close($p);
    $got = korvane_test_peer_received($peer, "$dir/rec");
    [$head, $body] = explode("\r\n\r\n", $out, 2) + [1 => ''];
    preg_match('/^X-Korvane-Response: (.*)$/m', $head, $m);
    return [trim($m[1] ?? '(no answer header)'), $body, $got];
}
function features(string $got): string { preg_match('/^Korvane-Probe: php-[0-9.]+(.*)$/m', $got, $m); return $m[1] ?? ''; }

// No project file yet.
[$answer, $body, $got] = cgi($dir, 'POST', 'request-id-korvane-yml');
echo "$answer | ", json_encode($body), " |", features($got), " | profile sent: ", var_export(str_contains($got, 'file-format'), true), "\n";
// The YAML file alone.
file_put_contents("$dir/.korvane.yml", "metrics: {}\n");
[$answer, $body, $got] = cgi($dir, 'POST', 'request-id-korvane-yml');
echo "$answer | ", json_encode($body), " |", features($got), " | profile sent: ", var_export(str_contains($got, 'file-format'), true), "\n";
// The whole directory, as a multipart body.
[$answer, $body, $got] = cgi($dir, 'POST', 'x,request-id-dot-korvane');
echo "$answer | ", str_replace("\r", '', preg_replace('/[0-9a-f]{32}/', 'B', substr($body, 0, 91))), "\n";
echo "parts: ", implode(',', array_map('rawurldecode', preg_match_all("/filename\\*=utf8''([^;]*);/", $body, $m) ? $m[1] : [])), "\n";
// A GET request never dumps: it is profiled.
[$answer, $body, $got] = cgi($dir, 'GET', 'request-id-korvane-yml');
echo "$answer | ", json_encode($body), " | profile sent: ", var_export(str_contains($got, 'file-format'), true), "\n";
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
continue=false&first_sample=true&no-korvane-yaml | "" |, noop, config | profile sent: false
continue=false&first_sample=true&korvane-yml-size=12 | "metrics: {}\n" |, noop, config | profile sent: false
continue=false&first_sample=true&found-dot-korvane | MIME-Version: 1.0
Content-Type: multipart/mixed; boundary=B
parts: .korvane.yaml,.korvane/b.yml
continue=false&first_sample=true | "script ran\n" | profile sent: true
