#include "app/ConnectorPermissionsCard.h"

#include <QHBoxLayout>

#include "localization/UILocalizedText.h"

namespace vessik {

using namespace ConnectorViewStyle;

ConnectorPermissionsCard::ConnectorPermissionsCard(QWidget* parent) : ConnectorCard(18, 18, 14, parent) {
    setObjectName("connector.permissions");
    auto* title = new QHBoxLayout;
    auto* icon = new QLabel(this);
    icon->setPixmap(symbol("checkmark.shield").pixmap(18, 18));
    auto* heading = new ConnectorKeyLabel("权限提醒", this);
    applyTextStyle(heading, TextStyle::headline);
    title->addWidget(icon);
    title->addWidget(heading, 1);
    stack()->addLayout(title);

    permission("network", "网络连接",
               "若系统提示本地网络或入站连接权限，请按需允许。应用不会自动更改路由器、防火墙或代理。");
    permission("folder", "项目与文件访问",
               "仅在读取项目、历史或文件时按需授权；不默认要求完全磁盘访问。目录信任仍由用户明确选择。");
    permission("terminal", "工鹬执行任务",
               "发送任务会由本机工鹬执行，可能修改工作区文件。无需给连接界面辅助功能、屏幕录制或摄像头权限。");

    auto* button = new ConnectorButton("打开系统设置", this);
    button->setObjectName("connector.openSystemSettings");
    button->setDefault(true);
    connect(button, &QPushButton::clicked, this, &ConnectorPermissionsCard::openSystemSettings);
    stack()->addWidget(button, 0, Qt::AlignLeft);
    stack()->addWidget(sentence(
        "此界面不会自行授权、清除配对、停止宿主任务或添加登录时自动启动的项目。关闭窗口保留托盘图标；退出界面不停止后台直连服务。",
        TextStyle::caption, true, this));
}

void ConnectorPermissionsCard::permission(const char* symbolName, const char* title, const char* detail) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    auto* icon = new QLabel(this);
    icon->setFixedWidth(20);
    icon->setPixmap(symbol(symbolName, accent()).pixmap(16, 16));
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    auto* heading = sentence(title, TextStyle::calloutBold, false, this);
    texts->addWidget(heading);
    texts->addWidget(sentence(detail, TextStyle::callout, true, this));
    row->addLayout(texts, 1);
    stack()->addLayout(row);
}

}  // namespace vessik
