--TEST--
Propagation: during a profile, curl (single, option array, copied, multi) and http stream requests carry a sub-profile query once; the application's own header and context stay; no_signature_forwarding and plain files get nothing
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
exec(PHP_BINARY . ' -n -d extension=curl -r "exit(function_exists(\'curl_init\') ? 0 : 1);"', $o, $rc);
if ($rc !== 0) die('skip needs the curl module');
?>
--FILE--
<?php
require __DIR__ . '/echo.inc';
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_propagation_' . getmypid();
@mkdir($dir);
$echo = korvane_test_start_echo();
$url = "http://127.0.0.1:{$echo[1]}/echo";
file_put_contents("$dir/local.txt", "local\n");
file_put_contents("$dir/app.php", <<<PHP
<?php
\$url = '$url';
function get(\$h) { curl_setopt(\$h, CURLOPT_RETURNTRANSFER, true); return curl_exec(\$h); }
\$h = curl_init(\$url);
curl_setopt(\$h, CURLOPT_HTTPHEADER, ['X-App: one']);
echo "curl_exec: ", get(\$h), "\\n";
echo "curl_exec again: ", get(\$h), "\\n";
\$h = curl_init(\$url);
curl_setopt(\$h, CURLOPT_HTTPHEADER, ['x-korvane-query: mine']);
echo "own query header: ", get(\$h), "\\n";
\$h = curl_init(\$url);
curl_setopt_array(\$h, [CURLOPT_HTTPHEADER => ['X-App: array'], CURLOPT_RETURNTRANSFER => true]);
try { curl_setopt(\$h, CURLOPT_HTTPHEADER, 'not an array'); } catch (TypeError \$e) {}
\$c = curl_copy_handle(\$h);
echo "option array: ", curl_exec(\$h), "\\n";
echo "copied handle: ", curl_exec(\$c), "\\n";
\$m = curl_multi_init();
\$a = curl_init(\$url); \$b = curl_init(\$url); \$late = curl_init(\$url);
foreach ([\$a, \$b, \$late] as \$x) curl_setopt(\$x, CURLOPT_RETURNTRANSFER, true);
curl_multi_add_handle(\$m, \$a); curl_multi_add_handle(\$m, \$b);
curl_multi_exec(\$m, \$running);
curl_multi_add_handle(\$m, \$late);
do { curl_multi_exec(\$m, \$running); curl_multi_select(\$m, 1); } while (\$running);
while (curl_multi_info_read(\$m)) {}
foreach (['multi a' => \$a, 'multi b' => \$b, 'added later' => \$late] as \$n => \$x) echo "\$n: ", curl_multi_getcontent(\$x), "\\n";
\$ctx = stream_context_create(['http' => ['header' => "X-App: stream\\r\\n"]]);
echo "file_get_contents: ", file_get_contents(\$url, false, \$ctx), "\\n";
echo "context after: ", json_encode(stream_context_get_options(\$ctx)), "\\n";
\$f = fopen(\$url, 'r');
echo "fopen: ", stream_get_contents(\$f), "\\n";
echo "local file: ", file_get_contents('$dir/local.txt');
PHP);
$reply = "Korvane-Response: continue=false&first_sample=true\n\n";
foreach (['profiled' => 'flag_fn_args=1&flag_nw=1', 'no_signature_forwarding' => 'no_signature_forwarding=1'] as $name => $options) {
    $peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/rec", [['readblank', "write:$reply", 'readall']]);
    $out = korvane_test_run_child("$dir/app.php", ['KORVANE_QUERY' => "a=1&$options&signature=S"],
                                  ["korvane.agent_socket=unix://$dir/agent.sock"]);
    $profile = korvane_test_peer_received($peer, "$dir/rec");
    echo "== $name\n", korvane_test_ids($out);
    if ($name === 'profiled') {
        preg_match_all('/==>((?:curl_exec|curl_multi_info_read|file_get_contents|fopen)\?\S*)/', $profile, $m);
        $names = array_unique($m[1]);
        sort($names);
        echo korvane_test_ids(str_replace($echo[1], 'PORT', implode("\n", $names))), "\n";
    }
}
korvane_test_stop($echo);
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
== profiled
curl_exec: {"X-App":"one","X-Korvane-Query":"a=1&flag_fn_args=1&flag_nw=1&signature=S&sub_profile=:<id>"}
curl_exec again: {"X-App":"one","X-Korvane-Query":"a=1&flag_fn_args=1&flag_nw=1&signature=S&sub_profile=:<id>"}
own query header: {"x-korvane-query":"mine"}
option array: {"X-App":"array","X-Korvane-Query":"a=1&flag_fn_args=1&flag_nw=1&signature=S&sub_profile=:<id>"}
copied handle: {"X-App":"array","X-Korvane-Query":"a=1&flag_fn_args=1&flag_nw=1&signature=S&sub_profile=:<id>"}
multi a: {"X-Korvane-Query":"a=1&flag_fn_args=1&flag_nw=1&signature=S&sub_profile=:<id>"}
multi b: {"X-Korvane-Query":"a=1&flag_fn_args=1&flag_nw=1&signature=S&sub_profile=:<id>"}
added later: []
file_get_contents: {"X-App":"stream","X-Korvane-Query":"a=1&flag_fn_args=1&flag_nw=1&signature=S&sub_profile=:<id>"}
context after: {"http":{"header":"X-App: stream\r\n"}}
fopen: {"X-Korvane-Query":"a=1&flag_fn_args=1&flag_nw=1&signature=S&sub_profile=:<id>"}
local file: local
curl_exec?0=http://127.0.0.1:PORT/echo&sub_profile_id=:<id>//1
curl_exec?0=http://127.0.0.1:PORT/echo&sub_profile_id=:<id>//1
curl_exec?0=http://127.0.0.1:PORT/echo&sub_profile_id=:<id>//1
curl_exec?0=http://127.0.0.1:PORT/echo&sub_profile_id=:<id>//1
curl_exec?0=http://127.0.0.1:PORT/echo//1
curl_multi_info_read?0=http://127.0.0.1:PORT/echo&sub_profile_id=:<id>//1
curl_multi_info_read?0=http://127.0.0.1:PORT/echo&sub_profile_id=:<id>//1
curl_multi_info_read?0=http://127.0.0.1:PORT/echo//1
file_get_contents?sub_profile_id=:<id>//1
fopen?sub_profile_id=:<id>//1
== no_signature_forwarding
curl_exec: {"X-App":"one"}
curl_exec again: {"X-App":"one"}
own query header: {"x-korvane-query":"mine"}
option array: {"X-App":"array"}
copied handle: {"X-App":"array"}
multi a: []
multi b: []
added later: []
file_get_contents: {"X-App":"stream"}
context after: {"http":{"header":"X-App: stream\r\n"}}
fopen: []
local file: local
