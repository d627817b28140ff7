#include "host/gui/MainWindowBase.h"

#include "host/gui/AlgorithmController.h"
#include "host/gui/AnnotationModel.h"
#include "host/gui/DisplayOptionsPanel.h"
#include "host/gui/DisplayWidgetMulti.h"
#include "host/lib/Algorithm.h"
#include "host/lib/FactoryRegistry.h"
#include "host/lib/Progress.h"
#include "host/settingsui/SettingsPageDialog.h"

#include <QDockWidget>
#include <QEvent>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

namespace Kestrion
{
	/// The progress of the window's computations: cancelled by its own users, and at a task's
	/// start or step also when the program's progress is.
	class MainWindowBase::WindowProgress : public Progress
	{
	public:
		void follow(const Progress* program) { m_program = program; }

	protected:
		void taskStarted(const Task&) override { takeCancellation(); }
		void taskAdvanced(const Task&) override { takeCancellation(); }

	private:
		void takeCancellation()
		{
			if (m_program && m_program->isCancelled())
				cancel();
		}

		const Progress* m_program = nullptr;
	};

	DataModel::~DataModel()
	{
		while (!m_data.empty())
			remove(m_data.back().get());
	}

	Data* DataModel::add(std::unique_ptr<Data> data, const std::string& name, Data*)
	{
		if (!data)
			return nullptr;
		if (!name.empty())
			data->setName(name);
		m_data.push_back(std::move(data));
		Data* added = m_data.back().get();
		emit dataAdded(added);
		return added;
	}

	bool DataModel::contains(const Data* data) const
	{
		return data && std::any_of(m_data.begin(), m_data.end(), [&](const auto& d) { return d.get() == data; });
	}

	bool DataModel::remove(Data* data)
	{
		auto it = std::find_if(m_data.begin(), m_data.end(), [&](const auto& d) { return d.get() == data; });
		if (it == m_data.end())
			return false;
		emit dataAboutToBeRemoved(data);
		DataList kept;
		for (Data* d : m_selected)
			if (d != data)
				kept.add(d);
		const bool selectionChanges = kept.size() != m_selected.size();
		m_selected = kept;
		// Found again: a slot may have changed the list.
		it = std::find_if(m_data.begin(), m_data.end(), [&](const auto& d) { return d.get() == data; });
		std::unique_ptr<Data> dying = std::move(*it);
		m_data.erase(it);
		dying.reset();
		if (selectionChanges)
			emit selectionChanged();
		return true;
	}

	std::vector<Data*> DataModel::data() const
	{
		std::vector<Data*> all;
		for (const auto& d : m_data)
			all.push_back(d.get());
		return all;
	}

	void DataModel::selectData(const DataList& data)
	{
		m_selected = DataList();
		for (Data* d : data)
			if (contains(d))
				m_selected.add(d);
		emit selectionChanged();
	}

	MainWindowBase::MainWindowBase(QWidget* parent)
		: QMainWindow(parent)
		, m_dataModel(new DataModel(this))
		, m_annotationModel(new AnnotationModel(this))
		, m_display(nullptr)
		, m_panels(nullptr)
		, m_panelColumn(nullptr)
		, m_progress(std::make_unique<WindowProgress>())
	{
		auto* splitter = new QSplitter(this);
		m_display = new DisplayWidgetMulti(splitter);
		auto* scroll = new QScrollArea(splitter);
		auto* column = new QWidget;
		m_panels = new QVBoxLayout(column);
		m_panels->addStretch(1);
		scroll->setWidget(column);
		scroll->setWidgetResizable(true);
		m_panelColumn = scroll;
		// Panels change their layout while they set themselves up: the column follows.
		column->installEventFilter(this);
		splitter->addWidget(m_display);
		splitter->addWidget(scroll);
		splitter->setStretchFactor(0, 3);
		splitter->setStretchFactor(1, 1);
		splitter->setSizes({900, 380});
		setCentralWidget(splitter);
		statusBar();
		m_displayOptionsDock = new QDockWidget(tr("Display Options"), this);
		m_displayOptionsDock->setObjectName("displayOptions");
		m_displayOptions = new DisplayOptionsPanel(m_dataModel, m_display, m_displayOptionsDock);
		m_displayOptionsDock->setWidget(m_displayOptions);
		addDockWidget(Qt::LeftDockWidgetArea, m_displayOptionsDock);
		m_displayOptionsDock->hide();
		m_viewMenu = menuBar()->addMenu(tr("&View"));
		QAction* options = m_displayOptionsDock->toggleViewAction();
		options->setToolTip(tr("Opacity, level and window of a set in the slice views, and what the 3D view draws of it"));
		m_viewMenu->addAction(options);
		m_viewMenu->addAction(tr("Slice Views"), this, [this] { m_display->showMPRViews(); });
		m_viewMenu->addAction(tr("Large 3D View"), this, [this] { m_display->show3DView(); });
		m_viewMenu->addAction(tr("Fit 3D Views"), this, [this] { m_display->fitVolumeViews(); m_display->refresh(); });
		m_settingsMenu = menuBar()->addMenu(tr("&Settings"));
		// Plug-ins register their blocks when loaded, which may be after the window is made.
		connect(m_settingsMenu, &QMenu::aboutToShow, this, &MainWindowBase::fillSettingsMenu);
		fillSettingsMenu();
		connect(m_dataModel, &DataModel::dataAdded, this, [this](Data* data) { m_display->showData(data); });
		connect(m_dataModel, &DataModel::dataAboutToBeRemoved, this, [this](Data* data) {
			m_display->hideData(data);
			closeAlgorithmsNeeding(data);
			m_annotationModel->removeAnnotationsOf(data);
		});
	}

	MainWindowBase::~MainWindowBase()
	{
		// Panels go before the algorithms they edit, and both before the data they work on.
		for (AlgorithmController* c : std::vector<AlgorithmController*>(m_owned))
			delete c->widget();
		m_owned.clear();
		// Panels of other makers stay theirs: out of the window before it deletes its children.
		for (AlgorithmController* c : std::vector<AlgorithmController*>(m_controllers))
			removeController(c);
		m_controllers.clear();
		m_algorithms.clear();
		delete m_dataModel;
		m_dataModel = nullptr;
	}

	void MainWindowBase::fillSettingsMenu()
	{
		m_settingsMenu->clear();
		const auto pages = SettingsPageDialog::pages();
		for (const auto& [name, label] : pages)
		{
			const std::string settingsName = name;
			m_settingsMenu->addAction(QString::fromStdString(label) + "...", this, [this, settingsName] { openSettings(settingsName)->show(); });
		}
		if (pages.empty())
			m_settingsMenu->addAction(tr("(no plug-in has settings)"))->setEnabled(false);
	}

	SettingsPageDialog* MainWindowBase::openSettings(const std::string& settingsName)
	{
		const auto pages = SettingsPageDialog::pages();
		if (std::none_of(pages.begin(), pages.end(), [&](const auto& p) { return p.first == settingsName; }))
			return nullptr;
		// One settings window at a time, made anew so that it shows what is stored now.
		delete m_settingsWindow;
		m_settingsWindow = new SettingsPageDialog(settingsName, this);
		m_settingsWindow->setAttribute(Qt::WA_DeleteOnClose, false);
		return m_settingsWindow;
	}

	void MainWindowBase::showStatusMessage(const QString& text) { statusBar()->showMessage(text); }

	Progress* MainWindowBase::progress() const { return m_progress.get(); }

	void MainWindowBase::setProgramProgress(const Progress* program) { m_progress->follow(program); }

	AlgorithmController* MainWindowBase::addAlgorithm(std::unique_ptr<Algorithm> algorithm)
	{
		if (!algorithm)
			return nullptr;
		Algorithm* a = algorithm.get();
		m_algorithms.push_back(std::move(algorithm));
		AlgorithmController* c = FactoryRegistry::createAlgorithmController(a);
		if (!c)
			return nullptr;
		c->setMainWindow(this);
		m_madeFor.emplace_back(c, a);
		// A frame without a title leaves the user guessing what the panel is: the id stands in for
		// a name the algorithm was not given.
		const std::string& name = a->factoryInfo().name;
		std::string title = name.substr(name.find_last_of(';') == std::string::npos ? 0 : name.find_last_of(';') + 1);
		if (title.empty())
			title = a->factoryInfo().id;
		addController(c, QString::fromStdString(title));
		m_owned.push_back(c);
		c->init();
		return c;
	}

	AlgorithmController* MainWindowBase::openAlgorithm(const std::string& idOrName, const DataList& data, std::string* whyNot)
	{
		const auto refuse = [whyNot](std::string reason) -> AlgorithmController* {
			if (whyNot)
				*whyNot = std::move(reason);
			return nullptr;
		};
		// Algorithms that a menu leaves out (run by id only) open their panels by id as well.
		for (const auto& item : FactoryRegistry::algorithmFactories().items())
			for (const auto& list : {item.value->algorithmDescriptors(), item.value->runnableDescriptors()})
				for (const auto* d : list)
				{
					const std::string last = d->name.substr(d->name.find_last_of(';') == std::string::npos ? 0 : d->name.find_last_of(';') + 1);
					if (d->id != idOrName && last != idOrName)
						continue;
					if (d->compatible && !d->compatible(data))
						return refuse("it does not run on these inputs");
					std::unique_ptr<Algorithm> algorithm = d->create ? d->create(data) : nullptr;
					if (!algorithm)
						return refuse("it could not be created on these inputs");
					// The algorithm stays with the window even without a panel, as addAlgorithm keeps it.
					if (AlgorithmController* panel = addAlgorithm(std::move(algorithm)))
						return panel;
					return refuse("no loaded plug-in makes a panel for it");
				}
		return refuse("no algorithm has that id or name");
	}

	AlgorithmController* MainWindowBase::controller(const Algorithm* algorithm) const
	{
		for (const auto& [c, a] : m_madeFor)
			if (a == algorithm)
				return c;
		for (AlgorithmController* c : m_controllers)
			if (c->algorithm() == algorithm)
				return c;
		return nullptr;
	}

	DefaultControllerDecorator* MainWindowBase::addController(AlgorithmController* controller, const QString& title)
	{
		if (!controller)
			return nullptr;
		if (controller->getDecorator())
			return controller->getDecorator();
		if (!controller->mainWindow())
			controller->setMainWindow(this);
		auto* decorator = new DefaultControllerDecorator(controller->widget(), title);
		controller->setDecorator(decorator);
		m_panels->insertWidget(m_panels->count() - 1, decorator);
		m_controllers.push_back(controller);
		// A panel deleted by its maker leaves the column with it.
		connect(controller->widget(), &QObject::destroyed, this, [this, controller, decorator] {
			forget(controller);
			decorator->deleteLater();
		});
		return decorator;
	}

	bool MainWindowBase::eventFilter(QObject* watched, QEvent* event)
	{
		// Only a shown window has laid its panels out; sizes asked earlier would be taken before
		// the panels finished setting themselves up.
		if (m_panelColumn && watched == m_panelColumn->widget() && event->type() == QEvent::LayoutRequest && isVisible())
			fitPanelColumn();
		return QMainWindow::eventFilter(watched, event);
	}

	void MainWindowBase::showEvent(QShowEvent* event)
	{
		QMainWindow::showEvent(event);
		fitPanelColumn();
	}

	void MainWindowBase::fitPanelColumn()
	{
		const QWidget* column = m_panelColumn->widget();
		const int needed = column->minimumSizeHint().width() + 2 * m_panelColumn->frameWidth() + m_panelColumn->verticalScrollBar()->sizeHint().width();
		if (m_panelColumn->minimumWidth() != needed)
			m_panelColumn->setMinimumWidth(needed);
	}

	void MainWindowBase::forget(AlgorithmController* controller)
	{
		std::erase(m_controllers, controller);
		std::erase(m_owned, controller);
		std::erase_if(m_madeFor, [controller](const auto& entry) { return entry.first == controller; });
	}

	bool MainWindowBase::removeController(AlgorithmController* controller)
	{
		if (!controller || std::find(m_controllers.begin(), m_controllers.end(), controller) == m_controllers.end())
			return false;
		QWidget* panel = controller->widget();
		DefaultControllerDecorator* decorator = controller->getDecorator();
		disconnect(panel, &QObject::destroyed, this, nullptr);
		panel->setParent(nullptr);
		controller->setDecorator(nullptr);
		forget(controller);
		delete decorator;
		return true;
	}

	bool MainWindowBase::closeAlgorithm(Algorithm* algorithm)
	{
		AlgorithmController* c = controller(algorithm);
		const bool owned = c && std::find(m_owned.begin(), m_owned.end(), c) != m_owned.end();
		if (c)
		{
			removeController(c);
			if (owned)
				delete c->widget();
		}
		auto it = std::find_if(m_algorithms.begin(), m_algorithms.end(), [&](const auto& a) { return a.get() == algorithm; });
		const bool held = it != m_algorithms.end();
		if (held)
			m_algorithms.erase(it);
		return c || held;
	}

	void MainWindowBase::closeAlgorithmsNeeding(const Data* data)
	{
		std::vector<Algorithm*> dying;
		for (const auto& a : m_algorithms)
			if (!a->survivesDataDeletion(data))
				dying.push_back(a.get());
		for (AlgorithmController* c : m_controllers)
			if (Algorithm* a = c->algorithm(); a && !a->survivesDataDeletion(data) && std::find(dying.begin(), dying.end(), a) == dying.end())
				dying.push_back(a);
		for (Algorithm* a : dying)
			closeAlgorithm(a);
	}

	void MainWindowBase::closePanel(DefaultControllerDecorator* decorator)
	{
		for (AlgorithmController* c : m_controllers)
			if (c->getDecorator() == decorator)
			{
				closeAlgorithm(c->algorithm());
				return;
			}
	}

	void MainWindowBase::addToHistory(Algorithm* algorithm)
	{
		if (algorithm)
			m_history.push_back(algorithm->factoryInfo().id);
	}

	void MainWindowBase::handOverAlgorithm(Algorithm* algorithm, bool record)
	{
		if (!algorithm)
			return;
		m_handedOver.push_back(algorithm);
		if (record)
			addToHistory(algorithm);
	}
}
