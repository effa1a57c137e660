--TEST--
Main probe from KORVANE_QUERY: the query leaves the environment, credentials are checked (length, characters) and tokens never reach the log
--SKIPIF--
<?php if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO'); ?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn_main_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/script.php", '<?php echo json_encode([getenv("KORVANE_QUERY"), korvane_test_settings()["env_id"]]), "\n";');
$cases = [
    'id of 256 bytes' => ['korvane.server_id' => str_repeat('i', 256), 'korvane.server_token' => 'tok'],
    'id of 255 bytes' => ['korvane.server_id' => str_repeat('i', 255), 'korvane.server_token' => 'tok'],
    'token with a blank' => ['korvane.server_id' => 'id', 'korvane.server_token' => 'SECRET value'],
    'token of 256 bytes' => ['korvane.server_id' => 'id', 'korvane.server_token' => str_repeat('S', 256)],
];
foreach ($cases as $name => $ini) {
    $log = "$dir/log";
    @unlink($log);
    $cmd = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'), '-d', 'korvane.log_level=3',
            '-d', "korvane.log_file=$log", '-d', "korvane.agent_socket=unix://$dir/no-agent.sock"];
    foreach ($ini as $k => $v) { $cmd[] = '-d'; $cmd[] = "$k=$v"; }
    $cmd[] = "$dir/script.php";
    $p = proc_open($cmd, [1 => ['pipe', 'w']], $pipes, null, ['KORVANE_QUERY' => 'a=1&signature=S']);
    $out = trim(stream_get_contents($pipes[1]));
    $status = proc_close($p);
    [$query, $id] = json_decode($out, true);
    $text = (string) @file_get_contents($log);
    printf("%s: exit=%d query=%s id=%d bytes; secret logged: %s\n", $name, $status, var_export($query, true),
        strlen($id), str_contains($text, 'SECRET') ? 'yes' : 'no');
    echo preg_replace(['/^.*\): /m', '/i{200,}/', '/(socket : ).*/'], ['  ', 'i...', '$1...'], $text);
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
id of 256 bytes: exit=0 query=false id=0 bytes; secret logged: no
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] 'i...' found in PHP settings is too long (256 > 255) for korvane.server_id
id of 255 bytes: exit=0 query=false id=255 bytes; secret logged: no
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] No key found in memory or key expired, continuing without validation
  [Warning] Unable to connect to socket : ...
  [Error] APM: Locking APM for 300 seconds for reason: Cannot connect to the agent
token with a blank: exit=0 query=false id=2 bytes; secret logged: no
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] Value found in PHP settings (12 bytes) is invalid value for korvane.server_token
token of 256 bytes: exit=0 query=false id=2 bytes; secret logged: no
  [Info] opcache extension is not loaded
  [Info] APCu extension is not loaded
  [Info] PDO extension is not loaded, Korvane SQL analyzer will be disabled for PDO SQL queries
  [Info] mysqli extension is not loaded, Korvane SQL analyzer will be disabled for mysqli SQL queries
  [Info] pgsql extension is not loaded, Korvane SQL analyzer will be disabled for pgsql SQL queries
  [Info] oci8 extensions is not loaded, Korvane SQL analyzer will be disabled for oci SQL queries
  [Info] curl extension is not loaded, Korvane cURL analyzer will be disabled
  [Info] Value found in PHP settings is too long (256 > 255) for korvane.server_token
