--TEST--
Propagation in an extended trace sample: curl and http stream requests carry X-Korvane-Trace with the request's trace id and a new span id each; a request that is only traced carries nothing
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
exec('command -v php-cgi', $o, $rc); if ($rc !== 0) die('skip needs php-cgi');
exec(PHP_BINARY . ' -n -d extension=curl -r "exit(function_exists(\'curl_init\') ? 0 : 1);"', $o, $rc);
if ($rc !== 0) die('skip needs the curl module');
?>
--FILE--
<?php
require __DIR__ . '/echo.inc';
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_trace_header_' . getmypid();
@mkdir($dir);
$echo = korvane_test_start_echo();
file_put_contents("$dir/page.php", <<<'PHP'
<?php
$url = getenv('ECHO_URL');
$h = curl_init($url);
curl_setopt($h, CURLOPT_RETURNTRANSFER, true);
echo "curl: ", curl_exec($h), "\n";
echo "stream: ", file_get_contents($url), "\n";
PHP);
// The first request's reply makes every later traced request an extended sample.
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec", [
    ['readblank', "write:status: success=true&update_config=true\nconfig-version: 1\nextended-sample-rate: 1\n\n"],
    ['readblank', "write:status: success=true&update_config=false\n\n"],
]);
$env = ['REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => 'GET', 'SCRIPT_FILENAME' => "$dir/page.php",
        'REQUEST_URI' => '/page.php', 'ECHO_URL' => "http://127.0.0.1:{$echo[1]}/echo", 'PATH' => getenv('PATH')];
$p = proc_open(['php-cgi', '-n', '-d', 'extension=curl', '-d', 'extension=' . getenv('KORVANE_SO'), '-d', 'korvane.apm_enabled=1',
                '-d', "korvane.agent_socket=unix://$dir/agent.sock", '-T', '2', "$dir/page.php"],
               [1 => ['pipe', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes, null, $env);
$out = stream_get_contents($pipes[1]);
proc_close($p);
korvane_test_peer_received($peer, "$dir/rec", 0);
$trace = (string) @file_get_contents("$dir/rec.1");
preg_match('/^trace-id: (\w+)$/m', $trace, $m);
$trace_id = $m[1] ?? 'none';
$bodies = array_values(array_filter(explode("\n", $out), fn($l) => preg_match('/^(curl|stream): /', $l)));
$spans = [];
foreach ($bodies as $i => $line) {
    $line = str_replace($trace_id, '<trace id>', $line);
    if (preg_match('/span_id=(\w+)/', $line, $s)) { $spans[] = $s[1]; $line = str_replace($s[1], '<span>', $line); }
    echo $i < 2 ? "traced: " : "extended: ", $line, "\n";
}
echo "span ids: ", count(array_unique($spans)), " distinct of ", count($spans), ", 9 characters: ",
     json_encode(array_map('strlen', $spans)), "\n";
korvane_test_stop($echo);
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
traced: curl: []
traced: stream: []
extended: curl: {"X-Korvane-Trace":"trace_id=<trace id>&span_id=<span>"}
extended: stream: {"X-Korvane-Trace":"trace_id=<trace id>&span_id=<span>"}
span ids: 2 distinct of 2, 9 characters: [9,9]
