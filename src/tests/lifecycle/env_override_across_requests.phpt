--TEST--
a setting taken from the environment stays the master value across requests of one process after PHP code changed it
--SKIPIF--
<?php if (!function_exists('proc_open')) die('skip proc_open needed'); ?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn-srv-' . getmypid();
@mkdir($dir);
file_put_contents("$dir/r.php", '<?php echo ini_get("korvane.agent_socket"), "|";'
    . ' if (isset($_GET["set"])) { ini_set("korvane.agent_socket", str_repeat("z", 40)); }'
    . ' echo ini_get("korvane.agent_socket"), "\n";');
$cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'extension=' . getenv('KORVANE_SO'),
        '-S', '127.0.0.1:0', '-t', $dir];
$env = ['KORVANE_AGENT_SOCKET' => 'unix:///tmp/from-env.sock'];
$server = proc_open($cmd, [0 => ['pipe', 'r'], 1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
$line = fgets($pipes[2]);  // "... Development Server (http://127.0.0.1:PORT) started"
preg_match('/127\.0\.0\.1:(\d+)/', $line, $m);
$url = "http://127.0.0.1:{$m[1]}/r.php";
echo file_get_contents("$url?set=1");
echo file_get_contents($url);
echo file_get_contents($url);
proc_terminate($server);
proc_close($server);
unlink("$dir/r.php");
rmdir($dir);
?>
--EXPECT--
unix:///tmp/from-env.sock|zzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzzz
unix:///tmp/from-env.sock|unix:///tmp/from-env.sock
unix:///tmp/from-env.sock|unix:///tmp/from-env.sock
