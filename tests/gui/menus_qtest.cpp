#include <QTest>
class MenusTest : public QObject { Q_OBJECT };
QTEST_MAIN(MenusTest)
#include "menus_qtest.moc"
