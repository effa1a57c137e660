--TEST--
Metrics in an extended trace sample: load and CPU count, opcache in trace form, APCu, PCRE and realpath caches, timespan, class-label and node-label lines, in that order
--SKIPIF--
<?php
if (!getenv('KORVANE_SO')) die('skip needs KORVANE_SO');
if (trim((string) shell_exec('command -v php-cgi8.2 || command -v php-cgi')) === '') die('skip php-cgi missing');
$dir = getenv('KORVANE_PHP_EXTENSION_DIR');
if (!is_file("$dir/apcu.so") || !is_file("$dir/opcache.so")) die('skip needs apcu and opcache');
?>
--FILE--
<?php
require __DIR__ . '/../probe/peer.inc';
$dir = sys_get_temp_dir() . '/kvn_tmetrics_' . getmypid();
@mkdir($dir);
file_put_contents("$dir/page.php", <<<'PHP'
<?php
namespace Illuminate\View\Compilers { class Compiler { function getCompiledPath($p) { return '/srv/cache/views/5f3a.php'; } } }
namespace {
class Twig_Template {}
class __TwigTemplate_1 extends Twig_Template { function getTemplateName() { return 'shop/index.html.twig'; } }
// Not a bare constant: opcache's optimizer would inline the call away.
function leaf() { static $calls = 0; return ++$calls; }
function branch() { return leaf(); }
branch();
$compiled = (new Illuminate\View\Compilers\Compiler())->getCompiledPath('/app/resources/views/home.blade.php');
echo "ran\n";
}
PHP);
// The first request's reply asks for extended samples; the second request is one.
$config = "write:status: success=true&update_config=true\nconfig-version: v1\nsample-rate: 1\n"
        . "extended-sample-rate: 1\ntimespan-time-threshold: 0\ntimespan: =leaf\ntimespan: =branch\n\n";
$peer = korvane_test_start_peer("unix://$dir/agent.sock", "$dir/got",
    [['readblank', $config], ['readblank', "write:status: success=true&update_config=false\n\n"]]);
$cmd = [trim((string) shell_exec('command -v php-cgi8.2 || command -v php-cgi')), '-n', '-d', 'zend_extension=opcache',
        // Cached and optimized however soon after it was written, as on a loaded machine.
        '-d', 'opcache.file_update_protection=0',
        '-d', 'extension=apcu', '-d', 'apc.enable_cli=1', '-d', 'extension=' . getenv('KORVANE_SO'),
        '-d', 'korvane.apm_enabled=1', '-d', "korvane.agent_socket=unix://$dir/agent.sock", '-T', '2', "$dir/page.php"];
$env = ['REDIRECT_STATUS' => '1', 'REQUEST_METHOD' => 'GET', 'SCRIPT_FILENAME' => "$dir/page.php",
        'REQUEST_URI' => '/shop'];
$proc = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes, null, $env);
$out = stream_get_contents($pipes[1]) . stream_get_contents($pipes[2]);
proc_close($proc);
echo substr_count($out, "ran\n"), " requests\n";
korvane_test_peer_received($peer, "$dir/got", 0);
$second = (string) @file_get_contents("$dir/got.1");
$tail = substr($second, strpos($second, "cost-dimensions: "));
foreach (explode("\n", $tail) as $line) {
    if ($line === '') continue;
    [$key, $value] = explode(': ', $line, 2) + [1 => ''];
    if (in_array($key, ['opcache-status', 'opcache-config', 'apcu-cache', 'apcu-sma'])) {
        parse_str($value, $fields);
        $value = count($fields) >= 2 ? 'fields: ' . implode(',', array_slice(array_keys($fields), 0, 2)) . ',...' : $value;
    } elseif (preg_match('/^timespan-\d+-(start|end)$/', $key)) {
        $value = preg_replace(['/kvn_tmetrics_\d+/', '/\/\/(\d+ ){10}-?\d+$/'], ['DIR', '//<11 numbers>'], $value);
    } elseif (in_array($key, ['load', 'nproc', 'realpath-cache-size', 'realpath-cache-num-items', 'pcre-cache-num-items'])) {
        $value = preg_match('/^( ?\d+(\.\d+)?(e[-+]?\d+)?)+$/', $value) ? '<numbers>' : "unexpected: $value";
    }
    echo "$key: $value\n";
}
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
2 requests
cost-dimensions: wt cpu mu pmu nw_in nw_out gc_ct gc_num_obj gc_wt gc_mu gc_pmu
load: <numbers>
nproc: <numbers>
opcache-status: fields: opcache_enabled,cache_full,...
opcache-config: fields: directives,version,...
apcu-cache: fields: num_slots,ttl,...
apcu-sma: fields: num_seg,seg_size,...
pcre-cache-max-num-items: 4096
pcre-cache-num-items: <numbers>
realpath-cache-size: <numbers>
realpath-cache-size-limit: 4096K
realpath-cache-num-items: <numbers>
timespan-0-start: //<11 numbers>
timespan-0-end: branch==>leaf//<11 numbers>
timespan-1-start: //<11 numbers>
timespan-1-end: run_init::DIR/page.php==>branch//<11 numbers>
class-label-1: group=twig&class=__TwigTemplate_1&label=shop/index.html.twig
Node-Label-1: name=run_init::views/5f3a.php&label=run_init::views/home.blade.php
Node-Label-2: name=compile::views/5f3a.php&label=compile::views/home.blade.php