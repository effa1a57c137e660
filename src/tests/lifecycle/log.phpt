--TEST--
the log line format, its file sink, and the fallback to standard error
--FILE--
<?php
// Standard error is a pipe unless told otherwise (['socket'] for a socket pair).
function run(array $ini, array $stderr = ['pipe', 'w']) {
    $cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'extension=' . getenv('KORVANE_SO'),
            '-d', 'variables_order=GPC', '-d', 'korvane.log_level=2'];
    foreach ($ini as $k => $v) { $cmd[] = '-d'; $cmd[] = "$k=$v"; }
    $cmd[] = '-r';
    $cmd[] = 'echo "ok\n";';
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => $stderr], $pipes);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    return [proc_close($p), $out, $err];
}
$line = "/^\w{3} \w{3} [ \d]\d \d\d:\d\d:\d\d \d{4} \(\d+\): \[Warning\] 'variables_order' does not contain 'S', \\\$_SERVER will be empty\n$/";

$file = tempnam(sys_get_temp_dir(), 'kvnlog');
unlink($file);
[$rc, $out, $err] = run(['korvane.log_file' => $file]);
var_dump($rc, $err, preg_match($line, file_get_contents($file)), decoct(fileperms($file) & 0777));
unlink($file);

foreach (['stderr', '/nonexistent-dir/korvane.log', ''] as $target) {
    [$rc, $out, $err] = run(['korvane.log_file' => $target]);
    var_dump(preg_match($line, $err));
}
// A pipe would hold every request that logs once its buffer is full, and a
// unix socket cannot be opened as a file: both refused, and said so on standard
// error, where the lines go. A path that is the process's own standard error
// (a pipe or a socket) simply takes the lines, with no refusal.
$dir = sys_get_temp_dir() . '/kvnlog-' . getmypid();
mkdir($dir);
shell_exec('mkfifo ' . escapeshellarg("$dir/fifo"));
$listener = stream_socket_server("unix://$dir/sock", $errno, $errstr);
$cases = [
    ['fifo', "$dir/fifo", ['pipe', 'w'], true],
    ['unix socket', "$dir/sock", ['pipe', 'w'], true],
    ['/dev/stderr on a pipe', '/dev/stderr', ['pipe', 'w'], false],
    ['/dev/stderr on a socket', '/dev/stderr', ['socket'], false],
];
foreach ($cases as [$name, $target, $stderr, $refused]) {
    [$rc, $out, $err] = run(['korvane.log_file' => $target], $stderr);
    $refusal = "): [Error] korvane.log_file '$target' is not a regular file or a character device; logging to the standard error\n";
    echo $name, ': ', json_encode([$rc, substr_count($err, "\n"), str_contains($err, $refusal) === $refused,
                                   str_contains($err, "): [Warning] 'variables_order' does not contain 'S'")]), "\n";
}
fclose($listener);
array_map('unlink', ["$dir/fifo", "$dir/sock"]);
rmdir($dir);
// Below the warning level nothing is written.
[$rc, $out, $err] = run(['korvane.log_level' => '1']);
var_dump($err);
?>
--EXPECT--
int(0)
string(0) ""
int(1)
string(3) "600"
int(1)
int(1)
int(1)
fifo: [0,2,true,true]
unix socket: [0,2,true,true]
/dev/stderr on a pipe: [0,1,true,true]
/dev/stderr on a socket: [0,1,true,true]
string(0) ""
