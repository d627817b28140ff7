#include "host/gui/DefaultAlgorithmController.h"

#include "host/core/Log.h"
#include "host/core/SettingText.h"
#include "host/gui/MainWindowBase.h"
#include "host/lib/Algorithm.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QTreeWidgetItemIterator>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace Kestrion
{
	PropertiesEditor::PropertiesEditor(QWidget* parent)
		: QTreeWidget(parent)
	{
		setColumnCount(2);
		setHeaderLabels({tr("Parameter"), tr("Value")});
		header()->setStretchLastSection(true);
		// The names are the keys a user gives on the command line too: never cut.
		header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
		setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
		connect(this, &QTreeWidget::itemChanged, this, &PropertiesEditor::onItemChanged);
	}

	void PropertiesEditor::setProperties(const Properties& properties, bool nested)
	{
		m_filling = true;
		m_properties = properties;
		clear();
		fill(invisibleRootItem(), m_properties, {}, nested);
		expandAll();
		m_filling = false;
		fitToRows();
	}

	void PropertiesEditor::fitToRows()
	{
		// As high as its rows, and as wide as the names and a readable value: the panel column
		// grows to its panels, so nothing is cut or scrolled inside a panel.
		int height = 0;
		for (QTreeWidgetItemIterator it(this); *it; ++it)
			height += std::max(indexRowSizeHint(indexFromItem(*it)), fontMetrics().height());
		setFixedHeight(header()->sizeHint().height() + height + 2 * frameWidth() + 2);
		resizeColumnToContents(0);
		setMinimumWidth(columnWidth(0) + fontMetrics().horizontalAdvance(QString(16, QChar('0'))) + 2 * frameWidth() + indentation());
	}

	namespace
	{
		/// What a row's tooltip says of its setting: its help (or label), the kind of value, the
		/// limits and the choices.
		QString settingHelp(const PropertiesDetail::Entry& entry)
		{
			using namespace SettingText;
			QStringList lines;
			if (const auto help = attributeOf(entry, "tooltip"); help && !help->empty())
				lines << QString::fromStdString(*help);
			else if (const auto label = attributeOf(entry, "label"); label && !label->empty() && *label != entry.name)
				lines << QString::fromStdString(*label);
			const std::string unit = unitOf(entry);
			QString kind = QString::fromStdString(typeText(entry));
			if (!unit.empty())
				kind += " (" + QString::fromStdString(unit) + ")";
			lines << kind;
			if (const std::string range = rangeText(entry, unit); !range.empty())
				lines << QString::fromStdString(range);
			QStringList choices;
			for (const Choice& c : choicesOf(entry))
				choices << QString::number(c.number) + " " + QString::fromStdString(c.name);
			if (!choices.isEmpty())
				lines << "choices: " + choices.join(", ");
			return lines.join("\n");
		}

		/// Entries and blocks marked "hidden" are kept in the configuration but not listed.
		bool hidden(const std::vector<PropertiesDetail::Attribute>& attributes)
		{
			return std::any_of(attributes.begin(), attributes.end(), [](const auto& a) { return a.key == "hidden" && a.value == "true"; });
		}
	}

	void PropertiesEditor::fill(QTreeWidgetItem* parent, const Properties& block, const QString& path, bool nested)
	{
		for (const std::string& key : block.paramNames())
		{
			if (hidden(block.paramAttributes(key)))
				continue;
			auto* item = new QTreeWidgetItem(parent, {QString::fromStdString(key), QString::fromStdString(block.paramText(key).value_or(""))});
			item->setData(0, Qt::UserRole, path + QString::fromStdString(key));
			if (const PropertiesDetail::Entry* entry = block.entry(key))
			{
				const QString help = settingHelp(*entry);
				item->setToolTip(0, help);
				item->setToolTip(1, help);
			}
			item->setFlags(item->flags() | Qt::ItemIsEditable);
		}
		// Keys read when given but not written until set (a cropping) get an empty row, so that
		// the panel reaches every setting the command line does.
		for (const auto& [key, check] : block.acceptedParams())
		{
			if (block.hasParam(key))
				continue;
			auto* item = new QTreeWidgetItem(parent, {QString::fromStdString(key), QString()});
			item->setData(0, Qt::UserRole, path + QString::fromStdString(key));
			const QString help = tr("not set; read when given");
			item->setToolTip(0, help);
			item->setToolTip(1, help);
			item->setFlags(item->flags() | Qt::ItemIsEditable);
		}
		if (!nested)
			return;
		for (const Properties* child : block.subPropertiesList())
		{
			if (hidden(child->attributes()))
				continue;
			auto* item = new QTreeWidgetItem(parent, {QString::fromStdString(child->name())});
			fill(item, *child, path + QString::fromStdString(child->name()) + "/", nested);
		}
	}

	void PropertiesEditor::onItemChanged(QTreeWidgetItem* item, int column)
	{
		if (m_filling || column != 1)
			return;
		const QStringList path = item->data(0, Qt::UserRole).toString().split('/');
		Properties* block = &m_properties;
		for (int i = 0; block && i + 1 < path.size(); ++i)
			block = block->subProperties(path[i].toStdString(), false);
		const std::string key = path.back().toStdString();
		const std::string text = item->text(1).toStdString();
		if (!block || !block->acceptsText(key, text))
		{
			// A value the entry cannot take goes back to the stored one.
			m_filling = true;
			item->setText(1, QString::fromStdString(block ? block->paramText(key).value_or("") : ""));
			m_filling = false;
			return;
		}
		block->setParamText(key, text);
		emit parameterEdited(item->data(0, Qt::UserRole).toString());
	}

	DefaultAlgorithmController::DefaultAlgorithmController(Algorithm* algorithm, const QString& name, bool nestedParameters, bool inPlace, QWidget* parent)
		: QWidget(parent)
		, AlgorithmController(algorithm)
		, m_name(name)
		, m_nestedParameters(nestedParameters)
		, m_inPlace(inPlace)
		, m_layout(new QVBoxLayout(this))
	{
	}

	DefaultAlgorithmController::~DefaultAlgorithmController() = default;

	void DefaultAlgorithmController::init()
	{
		if (m_initialised)
			return;
		m_initialised = true;
		m_editor = new PropertiesEditor(this);
		m_layout->addWidget(m_editor);
		if (Algorithm* a = algorithm())
			for (const Algorithm::Action& action : a->actions())
			{
				auto* button = new QPushButton(QString::fromStdString(action.label), this);
				m_layout->addWidget(button);
				const std::string id = action.id;
				connect(button, &QPushButton::clicked, this, [this, id] { onAction(id); });
			}
		m_buttons = new QHBoxLayout;
		m_compute = new QPushButton(tr("Compute"), this);
		m_buttons->addStretch(1);
		m_buttons->addWidget(m_compute);
		m_layout->addLayout(m_buttons);
		connect(m_compute, &QPushButton::clicked, this, &DefaultAlgorithmController::onCompute);
		connect(m_editor, &PropertiesEditor::parameterEdited, this, [this](const QString& key) {
			if (Algorithm* a = algorithm())
				a->configure(&m_editor->properties());
			onParameterChanged(key.toStdString());
		});
		if (Algorithm* a = algorithm())
			a->signalChanged.connect(this, [this] { onAlgorithmOutputChanged(); });
		updatePropertiesWidget();
	}

	void DefaultAlgorithmController::updatePropertiesWidget()
	{
		if (!m_editor || !algorithm())
			return;
		Properties properties;
		algorithm()->configuration(&properties);
		m_editor->setProperties(properties, m_nestedParameters);
	}

	void DefaultAlgorithmController::onCompute()
	{
		Algorithm* a = algorithm();
		if (!a)
			return;
		MainWindowBase* window = mainWindow();
		if (const auto problem = a->settingsProblem())
		{
			m_lastStatus = Algorithm::Unusable;
			const std::string text = "Computing " + a->factoryInfo().id + " refused: " + *problem;
			Log::log(Log::Error, "DefaultAlgorithmController", text);
			if (window)
				window->showStatusMessage(QString::fromStdString(text));
			return;
		}
		a->setProgress(window ? window->progress() : nullptr);
		a->compute();
		m_lastStatus = a->status();
		a->setProgress(nullptr);
		if (!Algorithm::isSuccess(m_lastStatus))
		{
			const std::string text = "Computing " + a->factoryInfo().id + " failed: " + Algorithm::statusText(m_lastStatus);
			Log::log(Log::Error, "DefaultAlgorithmController", text);
			if (window)
				window->showStatusMessage(QString::fromStdString(text));
			return;
		}
		if (window)
		{
			OwningDataList output = a->takeOutput();
			for (auto& data : output.release())
				window->dataModel()->add(std::move(data));
			if (m_addToHistory)
				window->addToHistory(a);
			window->showStatusMessage(tr("Done"));
		}
		onAlgorithmParametersChanged();
	}

	void DefaultAlgorithmController::onAction(const std::string& id)
	{
		Algorithm* a = algorithm();
		if (!a)
			return;
		const int status = a->runAction(id);
		if (!Algorithm::isSuccess(status))
		{
			const std::string text = "Action " + id + " of " + a->factoryInfo().id + " failed: " + Algorithm::statusText(status);
			Log::log(Log::Error, "DefaultAlgorithmController", text);
			if (MainWindowBase* window = mainWindow())
				window->showStatusMessage(QString::fromStdString(text));
		}
		updatePropertiesWidget();
	}

	void DefaultAlgorithmController::onParameterChanged(const std::string&) {}

	void DefaultAlgorithmController::onAlgorithmParametersChanged() { updatePropertiesWidget(); }

	void DefaultAlgorithmController::onAlgorithmOutputChanged() {}
}
