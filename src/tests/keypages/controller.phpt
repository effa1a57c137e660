--TEST--
Key pages by controller: a traced request whose controller matches a profile-asking page gets a query from the agent and is profiled from the request start on (late start), and no trace is sent for it; the page asks only once per worker; a line break in the URI stays inside its line
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
exec('command -v php-cgi', $o, $rc); if ($rc !== 0) die('skip needs php-cgi');
?>
--FILE--
<?php
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_kp_controller_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/page.php", '<?php function work() { return 1; } work(); KorvaneProbe::setTransactionName("App\\\\Shop::index"); work(); echo "done\n";');
$config = "status: success=true&update_config=true\nconfig-version: 1\n"
        . "key-page(\nid: kp-shop\nhttp-method: GET\nmatcher-type: controller\nmatcher-pattern: #shop::INDEX#i\nprofile: true\n)\n\n";
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec", [
    ['readblank', "write:$config"],                                                   // trace of request 1
    ['readblank', "write:status: success=true\nkorvane-query: a=1&signature=S\n\n"],  // request 2 asks for a query
    ['readblank', "write:Korvane-Response: continue=false&first_sample=true\n\n", 'readall'],  // its profile
    ['readblank', "write:status: success=true&update_config=false\n\n"],              // trace of request 3
]);
$log = "$dir/korvane.log";
$env = ['REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => 'GET', 'SCRIPT_FILENAME' => "$dir/page.php",
        'REQUEST_URI' => "/shop\r\nkorvane-auth: evil:x", 'PATH' => getenv('PATH')];
$p = proc_open(['php-cgi', '-n', '-d', 'extension=' . getenv('KORVANE_SO'), '-d', 'korvane.apm_enabled=1',
                '-d', "korvane.agent_socket=unix://$dir/agent.sock", '-d', 'korvane.log_level=4', '-d', "korvane.log_file=$log",
                '-T', '3', "$dir/page.php"], [1 => ['pipe', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes, null, $env);
stream_get_contents($pipes[1]);
proc_close($p);
$records = [korvane_test_peer_received($peer, "$dir/rec", 0)];
for ($i = 1; $i < 4; $i++) $records[] = (string) @file_get_contents("$dir/rec.$i");
foreach ($records as $i => $r) {
    $first = strtok($r, "\n");
    echo "connection $i: ", $first === false ? '(none)' : $first, "\n";
}
echo "query request: ", json_encode(array_values(array_filter(explode("\n", $records[1])))), "\n";
echo "profile holds the time before the controller: ", str_contains($records[2], 'main()==>pre-controller-detection') ? 'yes' : 'no', "\n";
echo "profile holds work(): ", str_contains($records[2], '==>work') ? 'yes' : 'no', "\n";
$lines = array_map(fn($l) => preg_replace('/^.*\(\d+\): /', '', $l), file($log, FILE_IGNORE_NEW_LINES));
foreach (array_filter($lines, fn($l) => str_contains($l, 'key-page') && !str_contains($l, 'configured')) as $l) echo $l, "\n";
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
connection 0: file-format: KorvaneApm
connection 1: file-format: KorvaneApmRequestProfileQuery
connection 2: Korvane-Query: a=1&signature=S&aggreg_samples=1
connection 3: file-format: KorvaneApm
query request: ["file-format: KorvaneApmRequestProfileQuery","uri: \/shop%0D%0Akorvane-auth: evil:x","method: GET","key-page-id: kp-shop"]
profile holds the time before the controller: yes
profile holds work(): yes
[Debug] The controller matches a key-page. Triggering a profile.
