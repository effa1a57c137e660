--TEST--
Browser probe: injected once into an HTML answer, after the first marker kind found; answers that are not HTML, compressed, chunked or whose Content-Length was sent stay untouched
--SKIPIF--
<?php
if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO');
exec('command -v php-cgi', $o, $rc); if ($rc !== 0) die('skip needs php-cgi');
?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn_browser_' . getmypid();
@mkdir($dir);
$start = 'korvane_test_browser_probe_start();';
$big = str_repeat('x', 20000);
$pages = [
    'title' => "<html><head><title>t</title></head><body>b</body></html>",
    'head only' => "<html><head></head><body>b</body></html>",
    'body only' => "<p>b</body>",
    'no marker' => "<p>plain</p>",
    'json' => "<?php header('Content-Type: application/json'); ?>{\"a\":\"</title>\"}",
    'xhtml' => "<?php header('Content-Type: application/xhtml+xml'); ?><head></head>",
    'gzip' => "<?php header('Content-Encoding: gzip'); echo gzencode('<title>t</title>'); ?>",
    'chunked by the application' => "<?php header('Transfer-Encoding: chunked'); ?><title>t</title>",
    // The title closes in the first 16384-byte chunk, the body in a later one.
    'two chunks' => "<html><head><title>t</title></head><body>$big</body></html>",
    'length before output' => "<?php header('Content-Length: 16'); ?><title>t</title>",
    'length already sent' => "<?php header('Content-Length: 28'); echo '<p>first</p>'; ob_flush(); ?><title>t</title>",
    'zero bytes after the marker' => "<?php echo \"<title>t</title>\\0\\0z\"; ?>",
];
foreach ($pages as $name => $page) {
    file_put_contents("$dir/page.php", "<?php $start ?>" . $page);
    $env = ['REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => 'GET', 'SCRIPT_FILENAME' => "$dir/page.php", 'PATH' => getenv('PATH')];
    $p = proc_open(['php-cgi', '-n', '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'), '-d', 'korvane.apm_browser_key=bk-1'],
                   [1 => ['pipe', 'w']], $pipes, null, $env);
    $out = stream_get_contents($pipes[1]);
    proc_close($p);
    [$head, $body] = explode("\r\n\r\n", $out, 2);
    preg_match('/^Content-Length: (\d+)/mi', $head, $m);
    $script = '<script>window.KVNCFG';
    $at = strpos($body, $script);
    $after = $at === false ? '' : substr($body, max(0, $at - 8), 8);
    printf("%-28s scripts=%d after=%s length=%s body=%d\n", $name, substr_count($body, $script),
           json_encode($after, JSON_UNESCAPED_SLASHES), $m[1] ?? '-', strlen($body));
    if ($name === 'title') echo $body, "\n";
    if ($name === 'zero bytes after the marker') echo bin2hex(substr($body, -3)), "\n";
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECTF--
title                        scripts=1 after="</title>" length=- body=%d
<html><head><title>t</title><script>window.KVNCFG=window.KVNCFG||{};window.KVNCFG.browser_key="bk-1";(function(){var s=document.createElement('script');s.async=true;s.src=(window.KVNCFG.collector||"%s")+"/probe.js";var f=document.getElementsByTagName('script')[0];f.parentNode.insertBefore(s,f);})();</script></head><body>b</body></html>
head only                    scripts=1 after="></head>" length=- body=%d
body only                    scripts=1 after="b</body>" length=- body=%d
no marker                    scripts=0 after="" length=- body=12
json                         scripts=0 after="" length=- body=16
xhtml                        scripts=1 after="></head>" length=- body=%d
gzip                         scripts=0 after="" length=- body=%d
chunked by the application   scripts=0 after="" length=- body=%d
two chunks                   scripts=1 after="</title>" length=- body=%d
length before output         scripts=1 after="</title>" length=326 body=326
length already sent          scripts=0 after="" length=28 body=28
zero bytes after the marker  scripts=1 after="</title>" length=- body=%d
00007a
