--TEST--
the log line format, its file sink, and the fallback to standard error
--FILE--
<?php
function run(array $ini) {
    $cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'extension=' . getenv('KORVANE_SO'),
            '-d', 'variables_order=GPC', '-d', 'korvane.log_level=2'];
    foreach ($ini as $k => $v) { $cmd[] = '-d'; $cmd[] = "$k=$v"; }
    $cmd[] = '-r';
    $cmd[] = 'echo "ok\n";';
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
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
// A pipe would hold every request that logs once its buffer is full: refused,
// and said so on standard error, where the lines go.
$fifo = sys_get_temp_dir() . '/kvnlog-fifo-' . getmypid();
shell_exec('mkfifo ' . escapeshellarg($fifo));
[$rc, $out, $err] = run(['korvane.log_file' => $fifo]);
unlink($fifo);
var_dump($rc, substr_count($err, "\n"),
         str_contains($err, "): [Error] korvane.log_file '$fifo' is not a regular file or a character device; logging to the standard error\n"),
         str_contains($err, "): [Warning] 'variables_order' does not contain 'S'"));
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
int(0)
int(2)
bool(true)
bool(true)
string(0) ""
