--TEST--
the trace gate: which request URI each set of server variables gives, and which requests are not traced
--SKIPIF--
<?php if (trim((string) shell_exec('command -v php-cgi8.2 || command -v php-cgi')) === '') die('skip php-cgi missing'); ?>
--FILE--
<?php
require __DIR__ . '/trace.inc';
$rows = [
    'path' => ['REQUEST_URI' => '/a/b?c=d'],
    'https' => ['REQUEST_URI' => 'https://shop.example/cart?x=1'],
    'http any case' => ['REQUEST_URI' => 'HTTP://shop.example/'],
    'original wins' => ['HTTP_X_ORIGINAL_URI' => '/original', 'HTTP_X_REWRITE_URI' => '/rewrite', 'REQUEST_URI' => '/req'],
    'rewrite' => ['HTTP_X_REWRITE_URI' => '/rewrite', 'REQUEST_URI' => '/req'],
    'iis rewritten' => ['IIS_WasUrlRewritten' => '1', 'UNENCODED_URL' => '/u', 'REQUEST_URI' => '/req',
                        'ORIG_PATH_INFO' => '/orig', 'QUERY_STRING' => 'q=1'],
    'iis, empty query' => ['IIS_WasUrlRewritten' => '1', 'UNENCODED_URL' => '/u', 'REQUEST_URI' => '/req',
                           'ORIG_PATH_INFO' => '/orig', 'QUERY_STRING' => ''],
    'iis half' => ['IIS_WasUrlRewritten' => '0', 'UNENCODED_URL' => '/u', 'REQUEST_URI' => '/req'],
    'path info' => ['ORIG_PATH_INFO' => '/orig', 'QUERY_STRING' => 'a'],
    'nothing' => [],
    'forged lines' => ['REQUEST_URI' => "/x\r\nsample-rate: 0", 'HTTP_HOST' => "h\nkorvane-auth: a:b",
                       'SCRIPT_NAME' => "/s\r.php", 'HTTP_X_KORVANE_TRACE' => 'trace_id=T1&span_id=S-2'],
    'probe triggers' => ['REQUEST_URI' => '/p', 'HTTP_X_KORVANE_QUERY' => 'a=1&signature=x'],
];
foreach ($rows as $name => $env) {
    $agent = tempnam(sys_get_temp_dir(), 'kvnagent');
    [$out, $log] = korvane_trace_cgi($agent, $env);
    $messages = korvane_trace_messages($agent);
    unlink($agent);
    if (!$messages) {
        $why = array_values(array_filter($log, fn ($l) => str_contains($l, 'APM: ') && !str_contains($l, 'Locking')));
        echo "$name: not traced ", $why ? $why[0] : '', "\n";
        continue;
    }
    $m = $messages[0];
    echo "$name: uri: ", $m['uri'] ?? '(none)', "\n";
    if ($name === 'forged lines') {
        echo "  ", count($m), " lines; sample-rate: {$m['sample-rate']}; http-host: {$m['http-host']}; file: {$m['file']}\n";
        echo "  parent-trace-id: ", $m['parent-trace-id'] ?? '(none)', "; parent-span-id: ", $m['parent-span-id'] ?? '(none)', "\n";
        echo "  korvane-auth: ", $m['korvane-auth'] ?? '(none)', "\n";
    }
}
?>
--EXPECT--
path: uri: /a/b?c=d
https: uri: shop.example/cart?x=1
http any case: uri: shop.example/
original wins: uri: /original
rewrite: uri: /rewrite
iis rewritten: uri: /orig?q=1
iis, empty query: not traced [Warning] APM: Cannot start, current URI cannot be computed
iis half: uri: /req
path info: uri: /orig?a
nothing: not traced [Warning] APM: Cannot start, current URI cannot be computed
forged lines: uri: /x%0D%0Asample-rate: 0
  22 lines; sample-rate: 1.000000; http-host: h%0Akorvane-auth: a:b; file: /s%0D.php
  parent-trace-id: T1; parent-span-id: (none)
  korvane-auth: (none)
probe triggers: not traced [Debug] APM: disabling because probe will trigger
