--TEST--
Project files: upward search from the script's directory, whole-file reads, and a dump that never leaves the project through a link
--SKIPIF--
<?php if (!getenv('KORVANE_TESTHOOKS_SO')) die('skip needs KORVANE_TESTHOOKS_SO'); ?>
--FILE--
<?php
$dir = sys_get_temp_dir() . '/kvn_project_' . getmypid();
$proj = "$dir/proj";
foreach (["$proj/app/public", "$proj/.korvane/scenarios"] as $d) mkdir($d, 0777, true);
file_put_contents("$proj/.korvane.yml", "metrics: {}\n");
file_put_contents("$proj/composer.lock", "{\"packages\": []}\0tail");
file_put_contents("$proj/.korvane/scenarios/a.yml", "scenario: a\n");
symlink('/etc', "$proj/.korvane/etc");
symlink('/etc/passwd', "$proj/.korvane/passwd");
symlink('.', "$proj/.korvane/self");
file_put_contents("$proj/app/public/index.php", <<<'PHP'
<?php
echo json_encode([
    'dot_dir' => korvane_test_find_upward('.korvane', true),
    'yml_dir' => korvane_test_find_upward('.korvane.yml', false),
    'lock' => korvane_test_project_file('composer.lock'),
    'missing' => korvane_test_project_file('no-such-file'),
]), "\n";
echo korvane_test_dump_dot_dir("Korvane-Response: continue=false\n"), "\n";
PHP);
$out = shell_exec(escapeshellarg(PHP_BINARY) . ' -n -d extension=' . escapeshellarg(getenv('KORVANE_TESTHOOKS_SO'))
    . ' ' . escapeshellarg("$proj/app/public/index.php"));
[$json, $dump] = explode("\n", $out, 2);
$found = json_decode($json, true);
var_dump($found['dot_dir'] === realpath($proj), $found['yml_dir'] === realpath($proj));
var_dump($found['lock'] === "{\"packages\": []}\0tail", $found['missing']);

// The dump: a preamble, the YAML part (always named .korvane.yaml), one part per
// file under .korvane, a closing line; links out of the project are left out.
preg_match('/boundary=([0-9a-f]{32})\r\n/', $dump, $m);
$boundary = $m[1];
$parts = explode("--$boundary", $dump);
echo substr($parts[0], 0, 15), "\n";
$names = [];
foreach (array_slice($parts, 1, -1) as $part) {
    [$head, $body] = explode("\r\n\r\n", $part, 2);
    preg_match("/filename\\*=utf8''([^;]*);/", $head, $n);
    $names[$n[1]] = gzdecode($body);
}
ksort($names);
var_dump($names);
var_dump(end($parts) === "--\r\n0\n");
array_map('unlink', ["$proj/.korvane/etc", "$proj/.korvane/passwd", "$proj/.korvane/self"]);
exec('rm -rf ' . escapeshellarg($dir));
?>
--EXPECT--
bool(true)
bool(true)
bool(true)
bool(false)
MIME-Version: 1
array(2) {
  [".korvane%2Fscenarios%2Fa.yml"]=>
  string(12) "scenario: a
"
  [".korvane.yaml"]=>
  string(12) "metrics: {}
"
}
bool(true)
