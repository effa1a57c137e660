--TEST--
controller detection for each framework on stand-in classes with the frameworks' names and property layout
--FILE--
<?php
namespace Symfony\Component\HttpKernel\Event {
  class KernelEvent { private $requestType; function __construct($t) { $this->requestType = $t; } }
  class ControllerEvent extends KernelEvent { function setController($c) {} }
  class FilterControllerEvent extends KernelEvent { function setController($c) {} }
  class ControllerArgumentsEvent extends ControllerEvent {}
}
namespace Drupal\Core\EventSubscriber {
  class EarlyRenderingControllerWrapperSubscriber { function wrap($e) { $e->setController('wrapped'); } }
}
namespace Drupal\page_cache\StackMiddleware {
  class PageCache { function get($request) { return new \stdClass; } }
}
namespace Illuminate\Routing { class ControllerDispatcher { function dispatch($route, $controller, $method) {} } }
namespace Illuminate\View\Compilers {
  class Compiler { function getCompiledPath($path) { return '/srv/app/storage/views/' . md5($path) . '.php'; } }
}
namespace Zend\Expressive\Router {
  class Route { private $middleware; function __construct($m) { $this->middleware = $m; } function process() {} }
}
namespace Zend\Expressive\Middleware {
  class LazyLoadingMiddleware { private $middlewareName; function __construct($n) { $this->middlewareName = $n; } }
}
namespace Magento\Framework\Event\Manager { class Proxy { function dispatch($event, $data = []) {} } }
namespace Magento\Framework\App\PageCache { class Kernel { function load() { return new \stdClass; } } }
namespace App\Http\Controllers { class Home { function index() {} } }
namespace {
  use Symfony\Component\HttpKernel\Event as E;
  class Mage_Core_Model_App { function dispatchEvent($name, $args) {} }
  class FrontController { function init() {} }
  class ProductController extends FrontController {}

  function show($what) {
    $c = korvane_test_controller();
    printf("%-28s %d %s\n", $what, $c['state'], str_replace(__FILE__, 'FILE', $c['name']));
  }
  korvane_test_profile_start(0);
  show('start');
  (new E\ControllerEvent(1))->setController([new App\Http\Controllers\Home, 'index']);
  show('symfony main request');
  (new E\ControllerEvent(2))->setController('sub');
  show('symfony sub-request');
  (new E\ControllerArgumentsEvent(1))->setController('args');
  show('symfony arguments event');
  (new E\FilterControllerEvent(1))->setController(function () {});
  show('symfony closure');
  (new E\ControllerEvent(1))->setController(42);
  show('symfony integer');
  (new Drupal\Core\EventSubscriber\EarlyRenderingControllerWrapperSubscriber)->wrap(new E\ControllerEvent(1));
  show('drupal wrapper');
  (new Illuminate\Routing\ControllerDispatcher)->dispatch('route', new App\Http\Controllers\Home, 'index');
  show('laravel');
  (new Illuminate\Routing\ControllerDispatcher)->dispatch('route', 'container', new ProductController, 'show');
  show('laravel four arguments');
  (new Zend\Expressive\Router\Route(new Zend\Expressive\Middleware\LazyLoadingMiddleware('App\Handler\Ping')))->process();
  show('expressive lazy');
  (new Zend\Expressive\Router\Route(new App\Http\Controllers\Home))->process();
  show('expressive object');
  (new Magento\Framework\Event\Manager\Proxy)->dispatch('controller_action_predispatch_catalog_product_view');
  show('magento 2');
  (new Mage_Core_Model_App)->dispatchEvent('controller_action_predispatch_cms_index', []);
  show('magento 1');
  (new Mage_Core_Model_App)->dispatchEvent('other_event', []);
  show('magento 1 other event');
  (new ProductController)->init();
  show('prestashop');
  $page = (new Magento\Framework\App\PageCache\Kernel)->load();
  show('magento page cache');
  $page = (new Drupal\page_cache\StackMiddleware\PageCache)->get('request');
  show('drupal page cache');
  $compiled = (new Illuminate\View\Compilers\Compiler)->getCompiledPath('/srv/app/resources/views/home.blade.php');
  korvane_test_profile_stop();
  $hash = md5('/srv/app/resources/views/home.blade.php');
  foreach (korvane_test_template_names() as $from => $to) echo str_replace($hash, 'HASH', $from), ' => ', $to, "\n";
}
?>
--EXPECT--
start                        0 
symfony main request         2 App\Http\Controllers\Home::index
symfony sub-request          2 App\Http\Controllers\Home::index
symfony arguments event      2 App\Http\Controllers\Home::index
symfony closure              2 {closure} (FILE:45)
symfony integer              2 n/a
drupal wrapper               8 n/a
laravel                      3 App\Http\Controllers\Home::index
laravel four arguments       3 ProductController::show
expressive lazy              4 App\Handler\Ping
expressive object            4 App\Http\Controllers\Home
magento 2                    6 catalog_product_view
magento 1                    5 cms_index
magento 1 other event        5 cms_index
prestashop                   7 ProductController
magento page cache           6 FPC cached page
drupal page cache            8 Drupal\page_cache\StackMiddleware\PageCache
run_init::views/HASH.php => run_init::views/home.blade.php
compile::views/HASH.php => compile::views/home.blade.php
