--TEST--
korvane loads as a module and as a Zend extension, without settings and twice
--FILE--
<?php
function run(array $args) {
    $cmd = array_merge([getenv('TEST_PHP_EXECUTABLE'), '-n'], $args);
    $p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
    $out = stream_get_contents($pipes[1]);
    $err = stream_get_contents($pipes[2]);
    return [proc_close($p), $out, $err];
}
$so = getenv('KORVANE_SO');
[$rc, $out] = run(['-d', "extension=$so", '-m']);
[$modules, $zend] = explode('[Zend Modules]', $out);
var_dump($rc, in_array('korvane', explode("\n", $modules)), in_array('korvane', explode("\n", $zend)));

// Loaded twice: the engine refuses the second copy and the process runs on.
[$rc, $out, $err] = run(['-d', "extension=$so", '-d', "extension=$so", '-r', 'echo "ran\n";']);
var_dump($rc, str_ends_with($out, "ran\n"), str_contains($out . $err, 'Module "korvane" is already loaded'));

var_dump(extension_loaded('korvane'), phpversion('korvane'));

// The Zend extension record: the same version, the author, the maker's address twice.
$zend = new ReflectionZendExtension('korvane');
var_dump($zend->getVersion() === phpversion('korvane'), $zend->getAuthor(),
         str_starts_with($zend->getURL(), 'https://'), $zend->getCopyright() === $zend->getURL());
?>
--EXPECTF--
int(0)
bool(true)
bool(true)
int(0)
bool(true)
bool(true)
bool(true)
string(%d) "1.54.0~linux-x64-non_zts8%d"
bool(true)
string(7) "Korvane"
bool(true)
bool(true)
