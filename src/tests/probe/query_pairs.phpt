--TEST--
Query decoding never speaks into the page: a query header of more pairs than max_input_vars leaves a redirecting page's status and headers alone, and one past the extension's bound is refused with a log line
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
exec('command -v php-cgi', $o, $rc); if ($rc !== 0) die('skip needs php-cgi');
?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn_pairs_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/index.php", '<?php header("Location: /elsewhere"); echo "moved\n";');
file_put_contents("$dir/script.php", '<?php echo "script ran\n";');
function pairs(int $n): string {
    return implode('&', array_map(fn($i) => "k$i=v", range(1, $n))) . '&signature=S';
}
$ini = ['-n', '-d', 'extension=' . getenv('KORVANE_SO'), '-d', 'display_errors=1', '-d', 'korvane.log_level=3',
        '-d', "korvane.log_file=$dir/log", '-d', "korvane.agent_socket=unix://$dir/no-agent.sock"];
$cases = [
    // Past the site's own max_input_vars, within the extension's bound.
    '20 pairs, max_input_vars=10' => [pairs(19), ['-d', 'max_input_vars=10']],
    '1001 pairs' => [pairs(1000), []],
];
foreach ($cases as $name => [$query, $more]) {
    @unlink("$dir/log");
    $env = ['REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => 'GET', 'SCRIPT_FILENAME' => "$dir/index.php",
            'HTTP_X_KORVANE_QUERY' => $query, 'PATH' => getenv('PATH')];
    $p = proc_open(array_merge(['php-cgi'], $ini, $more), [1 => ['pipe', 'w']], $pipes, null, $env);
    $out = stream_get_contents($pipes[1]);
    proc_close($p);
    [$head, $body] = explode("\r\n\r\n", $out, 2) + [1 => ''];
    $lines = array_values(array_filter(explode("\r\n", $head), fn($l) => !preg_match('/^(X-Powered-By|Content-type):/', $l)));
    echo "== web, $name: ", json_encode($lines), " body=", json_encode($body), "\n";
    echo preg_replace('/^.*\): /m', '  ', implode('', preg_grep('/pairs|signature|socket/', file("$dir/log"))));

    // The same query for a script.
    @unlink("$dir/log");
    $p = proc_open(array_merge([PHP_BINARY], $ini, $more, ["$dir/script.php"]), [1 => ['pipe', 'w'], 2 => ['pipe', 'w']],
                   $pipes, null, ['KORVANE_QUERY' => $query]);
    $out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
    proc_close($p);
    echo "== script, $name: ", json_encode($out), "\n";
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECTF--
== web, 20 pairs, max_input_vars=10: ["Status: 302 Found","Location: \/elsewhere"] body="moved\n"
  [Warning] Unable to connect to socket : %s
== script, 20 pairs, max_input_vars=10: "script ran\n"
== web, 1001 pairs: ["Status: 302 Found","Location: \/elsewhere"] body="moved\n"
  [Info] Query string holds more than 1000 pairs, discarding
== script, 1001 pairs: "script ran\n"
