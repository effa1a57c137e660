--TEST--
KorvaneProbe tracing in a command-line script: refusals in their order, one trace per start and stop with tags and transaction name, a refusing agent locks tracing for the process
--SKIPIF--
<?php if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO'); ?>
--FILE--
<?php
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_tracing_' . getmypid();
@mkdir($dir);
$script = <<<'PHP'
<?php
KorvaneProbe::stopTracing();
KorvaneProbe::startTracing();
KorvaneProbe::startTracing();
KorvaneProbe::setTag('user', 'u1');
KorvaneProbe::setTag('count', 3);
KorvaneProbe::setTag('user', 'u2');
KorvaneProbe::setTag('ok', true);
KorvaneProbe::setTransactionName('Cron::run');
echo "abc\n";
KorvaneProbe::stopTracing();
KorvaneProbe::stopTracing();
$p = new KorvaneProbe('a=1&signature=S', 'id', 'tok', $argv[1]);
$p->enable();
KorvaneProbe::startTracing();
$p->discard();
unset($p);
KorvaneProbe::startTracing();
KorvaneProbe::stopTracing();
KorvaneProbe::startTracing();
PHP;
file_put_contents("$dir/script.php", $script);
$run = function (array $ini) use ($dir) {
    $cmd = [PHP_BINARY, '-n', '-d', 'extension=' . getenv('KORVANE_SO'), '-d', 'korvane.log_level=4',
            '-d', "korvane.log_file=$dir/log", '-d', "korvane.agent_socket=unix://$dir/agent.sock"];
    foreach ($ini as $k => $v) array_push($cmd, '-d', "$k=$v");
    array_push($cmd, "$dir/script.php", "unix://$dir/agent.sock");
    $proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    echo 'output: ', str_replace("\n", ' ', stream_get_contents($pipes[1]) . stream_get_contents($pipes[2])),
        ' exit: ', proc_close($proc), "\n";
    $log = (string) @file_get_contents("$dir/log");
    @unlink("$dir/log");
    echo preg_replace('/^.*\): /m', '  ', implode("\n", preg_grep('/APM|Probe #/', explode("\n", $log)))), "\n";
};
$show = function (string $trace) {
    foreach (explode("\n", $trace) as $line) {
        if (preg_match('/^(file-format|controller-name|tags|stdout|uri|method): /', $line)) echo "  $line\n";
    }
};

echo "== APM off\n";
$run([]);

echo "== APM on, the agent accepts\n";
$ok = "write:status: success=true&update_config=false\n\n";
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec",
    [['readblank', $ok, 'close'], ['readblank', "write:Korvane-Response: continue=false\n\n", 'readall'],
     ['readblank', $ok, 'close'], ['readblank', $ok, 'close']]);
$run(['korvane.apm_enabled' => 1]);
$first = korvane_test_peer_received($peer, "$dir/rec", 0);
echo "first trace:\n";
$show($first);
foreach (['second trace' => 2, 'trace sent at the end of the script' => 3] as $name => $n) {
    echo "$name:\n";
    $show((string) @file_get_contents("$dir/rec.$n"));
}

echo "== APM on, the agent refuses\n";
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec",
    [['readblank', "write:status: error=No&success=false\n\n", 'close'], ['readblank', 'close']]);
$run(['korvane.apm_enabled' => 1]);
korvane_test_peer_received($peer, "$dir/rec");
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
== APM off
output: abc  exit: 0
  [Debug] APM: disabled
  [Debug] APM: disabling for CLI
  [Debug] APM: KorvaneProbe::stopTracing called but tracing is not active
  [Debug] APM: Cannot start tracing, APM is disabled (update the 'korvane.apm_enabled' setting)
  [Debug] APM: Cannot start tracing, APM is disabled (update the 'korvane.apm_enabled' setting)
  [Debug] APM: KorvaneProbe::stopTracing called but tracing is not active
  [Debug] APM: KorvaneProbe::stopTracing called but tracing is not active
  [Error] APM: Locking APM for 300 seconds for reason: Cannot connect to the agent
  [Debug] APM: Cannot start tracing, APM is disabled (update the 'korvane.apm_enabled' setting)
  [Info] Probe #1: This probe has not been enabled yet and thereby can't be disabled
  [Debug] APM: Cannot start tracing, APM is disabled (update the 'korvane.apm_enabled' setting)
  [Debug] APM: KorvaneProbe::stopTracing called but tracing is not active
  [Debug] APM: Cannot start tracing, APM is disabled (update the 'korvane.apm_enabled' setting)
== APM on, the agent accepts
output: abc  exit: 0
  [Debug] APM: disabling for CLI
  [Debug] APM: KorvaneProbe::stopTracing called but tracing is not active
  [Debug] APM: KorvaneProbe::startTracing called but tracing was already enabled
  [Debug] APM: No need to update the configuration. Staying at version ""
  [Debug] APM: KorvaneProbe::stopTracing called but tracing is not active
  [Debug] APM: Cannot start tracing, a profile is in progress
  [Debug] APM: No need to update the configuration. Staying at version ""
  [Debug] APM: No need to update the configuration. Staying at version ""
first trace:
  file-format: KorvaneApm
  controller-name: Cron::run
  method: 
  stdout: 4
  tags: user=u2&count=3&ok=1
second trace:
  file-format: KorvaneApm
  controller-name: Cron::run
  method: 
  stdout: 0
  tags: user=u2&count=3&ok=1
trace sent at the end of the script:
  file-format: KorvaneApm
  controller-name: Cron::run
  method: 
  stdout: 0
  tags: user=u2&count=3&ok=1
== APM on, the agent refuses
output: abc  exit: 0
  [Debug] APM: disabling for CLI
  [Debug] APM: KorvaneProbe::stopTracing called but tracing is not active
  [Debug] APM: KorvaneProbe::startTracing called but tracing was already enabled
  [Error] APM: Locking APM for 300 seconds for reason: Received a response from the agent to stop sending APM traces
  [Debug] APM: KorvaneProbe::stopTracing called but tracing is not active
  [Error] APM: Locking APM for 300 seconds for reason: Error reading on socket
  [Debug] APM: Cannot start tracing, APM is locked
  [Info] Probe #1: This probe has not been enabled yet and thereby can't be disabled
  [Debug] APM: Cannot start tracing, APM is locked
  [Debug] APM: KorvaneProbe::stopTracing called but tracing is not active
  [Debug] APM: Cannot start tracing, APM is locked