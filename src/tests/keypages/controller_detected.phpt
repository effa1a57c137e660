--TEST--
Key pages by a detected controller, without the JIT: a traced request names its Laravel-style controller in its trace; in the next request the dispatcher's controller matches a profile-asking page, the agent hands a query and the request is profiled instead of traced
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
exec('command -v php-cgi', $o, $rc); if ($rc !== 0) die('skip needs php-cgi');
?>
--FILE--
<?php
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_kp_detected_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/page.php", <<<'PHP'
<?php
namespace Illuminate\Routing {
  class ControllerDispatcher { function dispatch($route, $controller, $method) { return $controller->{$method}(); } }
}
namespace App\Http\Controllers { class Shop { function index() { return str_repeat('o', 2); } } }
namespace { echo (new Illuminate\Routing\ControllerDispatcher)->dispatch('route', new App\Http\Controllers\Shop, 'index'), "\n"; }
PHP);
$config = "status: success=true&update_config=true\nconfig-version: 1\n"
        . "key-page(\nid: kp-shop\nhttp-method: GET\nmatcher-type: controller\nmatcher-pattern: =app\\http\\controllers\\shop::index\nprofile: true\n)\n\n";
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec", [
    ['readblank', "write:$config"],                                                   // trace of request 1
    ['readblank', "write:status: success=true\nkorvane-query: a=1&signature=S\n\n"],  // request 2 asks for a query
    ['readblank', "write:Korvane-Response: continue=false&first_sample=true\n\n", 'readall'],  // its profile
]);
$log = "$dir/korvane.log";
$env = ['REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => 'GET', 'SCRIPT_FILENAME' => "$dir/page.php",
        'REQUEST_URI' => '/shop', 'PATH' => getenv('PATH')];
$p = proc_open(['php-cgi', '-n', '-d', 'extension=' . getenv('KORVANE_SO'), '-d', 'korvane.apm_enabled=1',
                '-d', "korvane.agent_socket=unix://$dir/agent.sock", '-d', 'korvane.log_level=4', '-d', "korvane.log_file=$log",
                '-T', '2', "$dir/page.php"], [1 => ['pipe', 'w'], 2 => ['file', '/dev/null', 'w']], $pipes, null, $env);
$responses = explode("X-Powered-By:", stream_get_contents($pipes[1]));
echo "pages: ", substr_count($responses[1], "\noo\n"), substr_count($responses[2], "\noo\n"), "\n";
echo "answer header: ", str_contains($responses[1], 'X-Korvane-Response') ? 'yes' : 'no', ' ',
     str_contains($responses[2], 'X-Korvane-Response: continue=false') ? 'yes' : 'no', "\n";
proc_close($p);
$records = [korvane_test_peer_received($peer, "$dir/rec", 0)];
for ($i = 1; $i < 3; $i++) $records[] = (string) @file_get_contents("$dir/rec.$i");
foreach ($records as $i => $r) echo "connection $i: ", strtok($r, "\n") ?: '(none)', "\n";
foreach (explode("\n", $records[0]) as $line) {
    if (preg_match('/^(controller-name|framework): /', $line)) echo "trace $line\n";
}
echo "profile holds the controller: ", str_contains($records[2], 'App\Http\Controllers\Shop::index==>str_repeat') ? 'yes' : 'no', "\n";
$lines = array_map(fn($l) => preg_replace('/^.*\(\d+\): /', '', $l), file($log, FILE_IGNORE_NEW_LINES));
foreach (array_filter($lines, fn($l) => str_contains($l, 'Controller-name set') || str_contains($l, 'Triggering')) as $l) echo $l, "\n";
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
pages: 11
answer header: no yes
connection 0: file-format: KorvaneApm
connection 1: file-format: KorvaneApmRequestProfileQuery
connection 2: Korvane-Query: a=1&signature=S&aggreg_samples=1
trace controller-name: App\Http\Controllers\Shop::index
trace framework: laravel
profile holds the controller: yes
[Debug] Controller-name set to 'App\Http\Controllers\Shop::index'
[Debug] Controller-name set to 'App\Http\Controllers\Shop::index'
[Debug] The controller matches a key-page. Triggering a profile.
