--TEST--
profile shape under opcache's tracing JIT (engine observers): the fixed script's edges, counts and measures as the flags ask, in two rounds in one process
--SKIPIF--
<?php
if (!function_exists('proc_open')) die('skip proc_open needed');
if (!file_exists(getenv('KORVANE_PHP_EXTENSION_DIR') . '/opcache.so')) die('skip opcache.so not installed');
?>
--FILE--
<?php
$script = 'require ' . var_export(__DIR__ . '/profile_shape.inc', true) . ';'
        . ' for ($i = 0; $i < 2; $i++) { \App\shape(0); \App\shape(0x6); \App\shape(0x406, ["App\work"]); }'
        . ' echo "jit on: ", var_export(opcache_get_status(false)["jit"]["on"], true), "\n";';
$cmd = [getenv('TEST_PHP_EXECUTABLE'), '-n', '-d', 'zend_extension=opcache.so', '-d', 'opcache.enable_cli=1',
        '-d', 'opcache.jit=tracing', '-d', 'opcache.jit_buffer_size=16M',
        '-d', 'extension=' . getenv('KORVANE_TESTHOOKS_SO'), '-r', $script];
$p = proc_open($cmd, [1 => ['pipe', 'w'], 2 => ['pipe', 'w']], $pipes);
echo stream_get_contents($pipes[1]), stream_get_contents($pipes[2]);
?>
--EXPECT--
flags 0
  App\work==>App\Base::make?called_class=App\Router 3 gc 0/0
  App\Router::next==>strtoupper 3 gc 0/0
  App\Base::handle?called_class=App\Router==>App\Router::next 3 gc 0/0
  App\work==>App\Base::handle?called_class=App\Router 3 gc 0/0
  App\Repo::load==>range 3 gc 0/0
  App\Repo::load==>sprintf 18 gc 0/0
  App\Repo::load==>{closure}::profiler/profile_shape.inc/21-21 18 gc 0/0
  usort==>{closure}::profiler/profile_shape.inc/22-22 6 gc 0/0
  App\Repo::load==>usort 3 gc 0/0
  App\Repo::title==>ucfirst 9 gc 0/0
  App\Repo::load==>App\Repo::title 9 gc 0/0
  App\work==>App\Repo::load 3 gc 0/0
  App\Repo::__call==>count 3 gc 0/0
  App\work==>App\Repo::__call 3 gc 0/0
  App\work==>{generator}App\Repo::each 21 gc 0/0
  App\fib@4==>App\fib@5 6 gc 0/0
  App\fib@3==>App\fib@4 24 gc 0/0
  App\fib@2==>App\fib@3 24 gc 0/0
  App\fib@1==>App\fib@2 12 gc 0/0
  App\fib==>App\fib@1 6 gc 0/0
  App\work==>App\fib 3 gc 0/0
  App\menu==>str_repeat 6 gc 0/0
  App\menu==>is_array 6 gc 0/0
  App\menu@1==>str_repeat 3 gc 0/0
  App\menu@1==>is_array 3 gc 0/0
  App\menu@2==>str_repeat 3 gc 0/0
  App\menu@2==>is_array 3 gc 0/0
  App\menu@1==>App\menu@2 3 gc 0/0
  App\menu==>App\menu@1 3 gc 0/0
  App\work==>App\menu 3 gc 0/0
  App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous==>App\Base::next::profiler/profile_shape.inc/53-53 3 gc 0/0
  App\work==>App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous 3 gc 0/0
  App\work==>eval::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  run_init::profiler/profile_shape.inc(54) : eval()'d code==>abs 3 gc 0/0
  App\work==>run_init::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  App\work==>json_encode 3 gc 0/0
  App\work==>json_decode 3 gc 0/0
  App\shape==>App\work 3 gc 0/0
  App\keep==>str_repeat 1 gc 0/0
  App\shape==>App\keep 1 gc 0/0 no-mu
  App\spike==>str_repeat 1 gc 0/0
  App\spike==>strlen 1 gc 0/0
  App\shape==>App\spike 1 gc 0/0 no-pmu
  App\cycles==>gc_collect_cycles 1 gc 1/99
  App\shape==>App\cycles 1 gc 1/99
  App\shape==>App\autoCycles 1 gc 2/20000
  run_init::Command line code==>App\shape 1 gc 3/20099
  main()==>run_init::Command line code 1 gc 3/20099
  main() 1 gc 3/20099
flags 6
  App\work==>App\Base::make?called_class=App\Router 3 gc 0/0
  App\Router::next==>strtoupper 3 gc 0/0
  App\Base::handle?called_class=App\Router==>App\Router::next 3 gc 0/0
  App\work==>App\Base::handle?called_class=App\Router 3 gc 0/0
  App\Repo::load==>range 3 gc 0/0
  App\Repo::load==>sprintf 18 gc 0/0
  App\Repo::load==>{closure}::profiler/profile_shape.inc/21-21 18 gc 0/0
  usort==>{closure}::profiler/profile_shape.inc/22-22 6 gc 0/0
  App\Repo::load==>usort 3 gc 0/0
  App\Repo::title==>ucfirst 9 gc 0/0
  App\Repo::load==>App\Repo::title 9 gc 0/0
  App\work==>App\Repo::load 3 gc 0/0
  App\Repo::__call==>count 3 gc 0/0
  App\work==>App\Repo::__call 3 gc 0/0
  App\work==>{generator}App\Repo::each 21 gc 0/0
  App\fib@4==>App\fib@5 6 gc 0/0
  App\fib@3==>App\fib@4 24 gc 0/0
  App\fib@2==>App\fib@3 24 gc 0/0
  App\fib@1==>App\fib@2 12 gc 0/0
  App\fib==>App\fib@1 6 gc 0/0
  App\work==>App\fib 3 gc 0/0
  App\menu==>str_repeat 6 gc 0/0
  App\menu==>is_array 6 gc 0/0
  App\menu@1==>str_repeat 3 gc 0/0
  App\menu@1==>is_array 3 gc 0/0
  App\menu@2==>str_repeat 3 gc 0/0
  App\menu@2==>is_array 3 gc 0/0
  App\menu@1==>App\menu@2 3 gc 0/0
  App\menu==>App\menu@1 3 gc 0/0
  App\work==>App\menu 3 gc 0/0
  App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous==>App\Base::next::profiler/profile_shape.inc/53-53 3 gc 0/0
  App\work==>App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous 3 gc 0/0
  App\work==>eval::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  run_init::profiler/profile_shape.inc(54) : eval()'d code==>abs 3 gc 0/0
  App\work==>run_init::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  App\work==>json_encode 3 gc 0/0
  App\work==>json_decode 3 gc 0/0
  App\shape==>App\work 3 gc 0/0
  App\keep==>str_repeat 1 gc 0/0
  App\shape==>App\keep 1 gc 0/0 mu
  App\spike==>str_repeat 1 gc 0/0
  App\spike==>strlen 1 gc 0/0
  App\shape==>App\spike 1 gc 0/0 no-pmu
  App\cycles==>gc_collect_cycles 1 gc 1/5100
  App\shape==>App\cycles 1 gc 1/5100
  App\shape==>App\autoCycles 1 gc 2/20000
  run_init::Command line code==>App\shape 1 gc 3/25100
  main()==>run_init::Command line code 1 gc 3/25100
  main() 1 gc 3/25100
flags 406
  App\work==>App\Base::make?called_class=App\Router 3 gc 0/0
  App\Router::next==>strtoupper 3 gc 0/0
  App\Base::handle?called_class=App\Router==>App\Router::next 3 gc 0/0
  App\work==>App\Base::handle?called_class=App\Router 3 gc 0/0
  App\Repo::load==>range 3 gc 0/0
  App\Repo::load==>sprintf 18 gc 0/0
  App\Repo::load==>{closure}::profiler/profile_shape.inc/21-21 18 gc 0/0
  usort==>{closure}::profiler/profile_shape.inc/22-22 6 gc 0/0
  App\Repo::load==>usort 3 gc 0/0
  App\Repo::title==>ucfirst 9 gc 0/0
  App\Repo::load==>App\Repo::title 9 gc 0/0
  App\work==>App\Repo::load 3 gc 0/0
  App\Repo::__call==>count 3 gc 0/0
  App\work==>App\Repo::__call 3 gc 0/0
  App\work==>{generator}App\Repo::each 21 gc 0/0
  App\fib@4==>App\fib@5 6 gc 0/0
  App\fib@3==>App\fib@4 24 gc 0/0
  App\fib@2==>App\fib@3 24 gc 0/0
  App\fib@1==>App\fib@2 12 gc 0/0
  App\fib==>App\fib@1 6 gc 0/0
  App\work==>App\fib 3 gc 0/0
  App\menu==>str_repeat 6 gc 0/0
  App\menu==>is_array 6 gc 0/0
  App\menu@1==>str_repeat 3 gc 0/0
  App\menu@1==>is_array 3 gc 0/0
  App\menu@2==>str_repeat 3 gc 0/0
  App\menu@2==>is_array 3 gc 0/0
  App\menu@1==>App\menu@2 3 gc 0/0
  App\menu==>App\menu@1 3 gc 0/0
  App\work==>App\menu 3 gc 0/0
  App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous==>App\Base::next::profiler/profile_shape.inc/53-53 3 gc 0/0
  App\work==>App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous 3 gc 0/0
  App\work==>eval::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  run_init::profiler/profile_shape.inc(54) : eval()'d code==>abs 3 gc 0/0
  App\work==>run_init::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  App\work==>json_encode 3 gc 0/0
  App\work==>json_decode 3 gc 0/0
  App\shape==>App\work 3 gc 0/0
  App\keep==>str_repeat 1 gc 0/0
  App\shape==>App\keep 1 gc 0/0 mu
  App\spike==>str_repeat 1 gc 0/0
  App\spike==>strlen 1 gc 0/0
  App\shape==>App\spike 1 gc 0/0 no-pmu
  App\cycles==>gc_collect_cycles 1 gc 1/5100
  App\shape==>App\cycles 1 gc 1/5100
  App\shape==>App\autoCycles 1 gc 2/20000
  run_init::Command line code==>App\shape 1 gc 3/25100
  main()==>run_init::Command line code 1 gc 3/25100
  main() 1 gc 3/25100
  timespan 2 -
  timespan 4 App\shape==>App\work
  timespan 2 -
  timespan 4 App\shape==>App\work
  timespan 2 -
  timespan 4 App\shape==>App\work
flags 0
  App\work==>App\Base::make?called_class=App\Router 3 gc 0/0
  App\Router::next==>strtoupper 3 gc 0/0
  App\Base::handle?called_class=App\Router==>App\Router::next 3 gc 0/0
  App\work==>App\Base::handle?called_class=App\Router 3 gc 0/0
  App\Repo::load==>range 3 gc 0/0
  App\Repo::load==>sprintf 18 gc 0/0
  App\Repo::load==>{closure}::profiler/profile_shape.inc/21-21 18 gc 0/0
  usort==>{closure}::profiler/profile_shape.inc/22-22 6 gc 0/0
  App\Repo::load==>usort 3 gc 0/0
  App\Repo::title==>ucfirst 9 gc 0/0
  App\Repo::load==>App\Repo::title 9 gc 0/0
  App\work==>App\Repo::load 3 gc 0/0
  App\Repo::__call==>count 3 gc 0/0
  App\work==>App\Repo::__call 3 gc 0/0
  App\work==>{generator}App\Repo::each 21 gc 0/0
  App\fib@4==>App\fib@5 6 gc 0/0
  App\fib@3==>App\fib@4 24 gc 0/0
  App\fib@2==>App\fib@3 24 gc 0/0
  App\fib@1==>App\fib@2 12 gc 0/0
  App\fib==>App\fib@1 6 gc 0/0
  App\work==>App\fib 3 gc 0/0
  App\menu==>str_repeat 6 gc 0/0
  App\menu==>is_array 6 gc 0/0
  App\menu@1==>str_repeat 3 gc 0/0
  App\menu@1==>is_array 3 gc 0/0
  App\menu@2==>str_repeat 3 gc 0/0
  App\menu@2==>is_array 3 gc 0/0
  App\menu@1==>App\menu@2 3 gc 0/0
  App\menu==>App\menu@1 3 gc 0/0
  App\work==>App\menu 3 gc 0/0
  App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous==>App\Base::next::profiler/profile_shape.inc/53-53 3 gc 0/0
  App\work==>App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous 3 gc 0/0
  App\work==>eval::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  run_init::profiler/profile_shape.inc(54) : eval()'d code==>abs 3 gc 0/0
  App\work==>run_init::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  App\work==>json_encode 3 gc 0/0
  App\work==>json_decode 3 gc 0/0
  App\shape==>App\work 3 gc 0/0
  App\keep==>str_repeat 1 gc 0/0
  App\shape==>App\keep 1 gc 0/0 no-mu
  App\spike==>str_repeat 1 gc 0/0
  App\spike==>strlen 1 gc 0/0
  App\shape==>App\spike 1 gc 0/0 no-pmu
  App\cycles==>gc_collect_cycles 1 gc 1/5100
  App\shape==>App\cycles 1 gc 1/5100
  App\shape==>App\autoCycles 1 gc 2/20000
  run_init::Command line code==>App\shape 1 gc 3/25100
  main()==>run_init::Command line code 1 gc 3/25100
  main() 1 gc 3/25100
flags 6
  App\work==>App\Base::make?called_class=App\Router 3 gc 0/0
  App\Router::next==>strtoupper 3 gc 0/0
  App\Base::handle?called_class=App\Router==>App\Router::next 3 gc 0/0
  App\work==>App\Base::handle?called_class=App\Router 3 gc 0/0
  App\Repo::load==>range 3 gc 0/0
  App\Repo::load==>sprintf 18 gc 0/0
  App\Repo::load==>{closure}::profiler/profile_shape.inc/21-21 18 gc 0/0
  usort==>{closure}::profiler/profile_shape.inc/22-22 6 gc 0/0
  App\Repo::load==>usort 3 gc 0/0
  App\Repo::title==>ucfirst 9 gc 0/0
  App\Repo::load==>App\Repo::title 9 gc 0/0
  App\work==>App\Repo::load 3 gc 0/0
  App\Repo::__call==>count 3 gc 0/0
  App\work==>App\Repo::__call 3 gc 0/0
  App\work==>{generator}App\Repo::each 21 gc 0/0
  App\fib@4==>App\fib@5 6 gc 0/0
  App\fib@3==>App\fib@4 24 gc 0/0
  App\fib@2==>App\fib@3 24 gc 0/0
  App\fib@1==>App\fib@2 12 gc 0/0
  App\fib==>App\fib@1 6 gc 0/0
  App\work==>App\fib 3 gc 0/0
  App\menu==>str_repeat 6 gc 0/0
  App\menu==>is_array 6 gc 0/0
  App\menu@1==>str_repeat 3 gc 0/0
  App\menu@1==>is_array 3 gc 0/0
  App\menu@2==>str_repeat 3 gc 0/0
  App\menu@2==>is_array 3 gc 0/0
  App\menu@1==>App\menu@2 3 gc 0/0
  App\menu==>App\menu@1 3 gc 0/0
  App\work==>App\menu 3 gc 0/0
  App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous==>App\Base::next::profiler/profile_shape.inc/53-53 3 gc 0/0
  App\work==>App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous 3 gc 0/0
  App\work==>eval::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  run_init::profiler/profile_shape.inc(54) : eval()'d code==>abs 3 gc 0/0
  App\work==>run_init::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  App\work==>json_encode 3 gc 0/0
  App\work==>json_decode 3 gc 0/0
  App\shape==>App\work 3 gc 0/0
  App\keep==>str_repeat 1 gc 0/0
  App\shape==>App\keep 1 gc 0/0 mu
  App\spike==>str_repeat 1 gc 0/0
  App\spike==>strlen 1 gc 0/0
  App\shape==>App\spike 1 gc 0/0 no-pmu
  App\cycles==>gc_collect_cycles 1 gc 1/5100
  App\shape==>App\cycles 1 gc 1/5100
  App\shape==>App\autoCycles 1 gc 2/20000
  run_init::Command line code==>App\shape 1 gc 3/25100
  main()==>run_init::Command line code 1 gc 3/25100
  main() 1 gc 3/25100
flags 406
  App\work==>App\Base::make?called_class=App\Router 3 gc 0/0
  App\Router::next==>strtoupper 3 gc 0/0
  App\Base::handle?called_class=App\Router==>App\Router::next 3 gc 0/0
  App\work==>App\Base::handle?called_class=App\Router 3 gc 0/0
  App\Repo::load==>range 3 gc 0/0
  App\Repo::load==>sprintf 18 gc 0/0
  App\Repo::load==>{closure}::profiler/profile_shape.inc/21-21 18 gc 0/0
  usort==>{closure}::profiler/profile_shape.inc/22-22 6 gc 0/0
  App\Repo::load==>usort 3 gc 0/0
  App\Repo::title==>ucfirst 9 gc 0/0
  App\Repo::load==>App\Repo::title 9 gc 0/0
  App\work==>App\Repo::load 3 gc 0/0
  App\Repo::__call==>count 3 gc 0/0
  App\work==>App\Repo::__call 3 gc 0/0
  App\work==>{generator}App\Repo::each 21 gc 0/0
  App\fib@4==>App\fib@5 6 gc 0/0
  App\fib@3==>App\fib@4 24 gc 0/0
  App\fib@2==>App\fib@3 24 gc 0/0
  App\fib@1==>App\fib@2 12 gc 0/0
  App\fib==>App\fib@1 6 gc 0/0
  App\work==>App\fib 3 gc 0/0
  App\menu==>str_repeat 6 gc 0/0
  App\menu==>is_array 6 gc 0/0
  App\menu@1==>str_repeat 3 gc 0/0
  App\menu@1==>is_array 3 gc 0/0
  App\menu@2==>str_repeat 3 gc 0/0
  App\menu@2==>is_array 3 gc 0/0
  App\menu@1==>App\menu@2 3 gc 0/0
  App\menu==>App\menu@1 3 gc 0/0
  App\work==>App\menu 3 gc 0/0
  App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous==>App\Base::next::profiler/profile_shape.inc/53-53 3 gc 0/0
  App\work==>App\Base::handle::profiler/profile_shape.inc/53-53?called_class=App\Base@anonymous 3 gc 0/0
  App\work==>eval::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  run_init::profiler/profile_shape.inc(54) : eval()'d code==>abs 3 gc 0/0
  App\work==>run_init::profiler/profile_shape.inc(54) : eval()'d code 3 gc 0/0
  App\work==>json_encode 3 gc 0/0
  App\work==>json_decode 3 gc 0/0
  App\shape==>App\work 3 gc 0/0
  App\keep==>str_repeat 1 gc 0/0
  App\shape==>App\keep 1 gc 0/0 mu
  App\spike==>str_repeat 1 gc 0/0
  App\spike==>strlen 1 gc 0/0
  App\shape==>App\spike 1 gc 0/0 no-pmu
  App\cycles==>gc_collect_cycles 1 gc 1/5100
  App\shape==>App\cycles 1 gc 1/5100
  App\shape==>App\autoCycles 1 gc 2/20000
  run_init::Command line code==>App\shape 1 gc 3/25100
  main()==>run_init::Command line code 1 gc 3/25100
  main() 1 gc 3/25100
  timespan 2 -
  timespan 4 App\shape==>App\work
  timespan 2 -
  timespan 4 App\shape==>App\work
  timespan 2 -
  timespan 4 App\shape==>App\work
jit on: true