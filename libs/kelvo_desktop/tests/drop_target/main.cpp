// Another application's window for the desktop's drag-out test: it sits at
// the geometry given as "X Y W H", says "ready" once shown, and accepts any
// drop that carries URLs, printing each as "url URL" and the text as
// "text TEXT", then "dropped".
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <cstdio>
#include <cstdlib>

namespace {

class DropTarget final : public QWidget {
 public:
  DropTarget() {
    setAcceptDrops(true);
    setWindowTitle("drop target");
    setAutoFillBackground(true);
  }

 protected:
  void dragEnterEvent(QDragEnterEvent* e) override {
    if (!e->mimeData()->hasUrls()) return e->ignore();
    std::printf("enter\n");
    std::fflush(stdout);
    e->acceptProposedAction();
  }
  void dragMoveEvent(QDragMoveEvent* e) override {
    if (e->mimeData()->hasUrls()) e->acceptProposedAction();
  }
  void dropEvent(QDropEvent* e) override {
    for (const QUrl& url : e->mimeData()->urls()) std::printf("url %s\n", url.toEncoded().constData());
    std::printf("text %s\ndropped\n", e->mimeData()->text().toUtf8().constData());
    std::fflush(stdout);
    e->acceptProposedAction();
  }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s X Y W H\n", argv[0]);
    return 2;
  }
  DropTarget target;
  target.setGeometry(std::atoi(argv[1]), std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  target.show();
  // Told once the window is mapped and the event loop runs.
  QTimer::singleShot(200, [] {
    std::printf("ready\n");
    std::fflush(stdout);
  });
  return app.exec();
}
