#pragma once

#include <optional>

#include <QDialog>
#include <QPointer>

#include <QCoro/QCoroTask>

#include "marketplace/ConnectorMarketplaceModel.h"
#include "marketplace/MarketplaceListPlace.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;

namespace vessik {

class MarketplaceInstalledList;
class MarketplaceSettingsSheet;
class UILanguageEnvironment;

// The marketplace sheet over the model, opening on `initialTab` (0 discover, any other value the
// installed list). A thin view: it shows the model's state and starts its operations; it never
// owns the model, and closing it leaves a running operation to finish.
class ConnectorMarketplaceView : public QDialog {
    Q_OBJECT

public:
    ConnectorMarketplaceView(ConnectorMarketplaceModel* model, int initialTab, QWidget* parent = nullptr);

    ConnectorMarketplaceModel* model() const { return m_model; }
    int selectedTab() const { return m_selectedTab; }
    void setSelectedTab(int tab);
    // The settings sheet while the model edits an installation.
    MarketplaceSettingsSheet* settingsSheet() const;

protected:
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void render();
    void retranslate();
    void reserveStatusLine();
    void renderCards();
    void buildMoreCards();
    void renderSettings();
    QCoro::Task<> loadOnOpening();

    QPointer<ConnectorMarketplaceModel> m_model;
    int m_selectedTab;
    UILanguageEnvironment* m_environment = nullptr;

    QLabel* m_title = nullptr;
    QLabel* m_subtitle = nullptr;
    QPushButton* m_done = nullptr;
    QLabel* m_tabLabel = nullptr;
    QTabBar* m_tabs = nullptr;
    QWidget* m_status = nullptr;
    QLabel* m_message = nullptr;
    QWidget* m_busy = nullptr;
    QLabel* m_busyLabel = nullptr;
    QStackedWidget* m_pages = nullptr;

    QLineEdit* m_search = nullptr;
    QPushButton* m_searchButton = nullptr;
    QScrollArea* m_scroll = nullptr;
    QVBoxLayout* m_cards = nullptr;
    QPushButton* m_loadMore = nullptr;
    QLabel* m_noMatch = nullptr;
    QLabel* m_notice = nullptr;
    std::vector<MCPMarketEntry> m_shownEntries;
    std::size_t m_builtCards = 0;
    bool m_cardsShown = false;
    std::optional<MarketplaceListPlace> m_cataloguePlace;

    MarketplaceInstalledList* m_installed = nullptr;
    QPointer<MarketplaceSettingsSheet> m_settings;
};

}  // namespace vessik
