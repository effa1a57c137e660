--TEST--
Browser probe handler: removable (the ob_end_clean loop ends), a cleaned chunk is dropped, the key is escaped for its script string, nothing is injected with the automatic probe off or without a key
--SKIPIF--
<?php
if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO');
exec('command -v php-cgi', $o, $rc); if ($rc !== 0) die('skip needs php-cgi');
?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn_browser_handler_' . getmypid();
@mkdir($dir);
$cases = [
    'ob_end_clean loop' => ['<?php korvane_test_browser_probe_start(); echo "<title>gone</title>"; $n = 0;'
        . ' while (ob_get_level()) { ob_end_clean(); if (++$n > 10) break; } echo "level=", ob_get_level(), " n=$n";', []],
    'clean then write' => ['<?php korvane_test_browser_probe_start(); $s = ob_get_status(true); echo "<p>dropped</p>"; ob_clean();'
        . ' echo $s[0]["name"], "<title>t</title>";', []],
    'hostile key' => ['<?php korvane_test_browser_probe_start(); ?><title>t</title>', [], ['KORVANE_APM_BROWSER_KEY' => 'a"</script><b>\\']],
    'automatic probe off' => ['<?php korvane_test_browser_probe_start(); ?><title>t</title>', ['korvane.apm_enable_automatic_browser_probe=0']],
    'no key' => ['<?php korvane_test_browser_probe_start(); echo ob_get_level(); ?><title>t</title>', ['korvane.apm_browser_key=']],
];
foreach ($cases as $name => $case) {
    [$page, $ini, $extra] = $case + [2 => []];
    file_put_contents("$dir/page.php", $page);
    $env = ['REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => 'GET', 'SCRIPT_FILENAME' => "$dir/page.php", 'PATH' => getenv('PATH')] + $extra;
    $cmd = ['php-cgi', '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'), '-d', 'korvane.apm_browser_key=bk'];
    foreach ($ini as $i) { $cmd[] = '-d'; $cmd[] = $i; }
    $p = proc_open($cmd, [1 => ['pipe', 'w']], $pipes, null, $env);
    $out = stream_get_contents($pipes[1]);
    proc_close($p);
    $body = explode("\r\n\r\n", $out, 2)[1];
    $body = preg_replace('/;\(function.*<\/script>/', ';...</script>', $body);
    echo "$name: $body\n";
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
ob_end_clean loop: level=0 n=1
clean then write: korvane_apm_ob_handler<title>t</title><script>window.KVNCFG=window.KVNCFG||{};window.KVNCFG.browser_key="bk";...</script>
hostile key: <title>t</title><script>window.KVNCFG=window.KVNCFG||{};window.KVNCFG.browser_key="a\"\u003c/script\u003e\u003cb\u003e\\";...</script>
automatic probe off: <title>t</title>
no key: 0<title>t</title>
