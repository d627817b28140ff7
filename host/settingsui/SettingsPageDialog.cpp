/*
 * Shows one registered settings block for editing and stores the result. The constructor copies
 * the schema block into m_block, lays the stored values over it and hands it to the page; apply()
 * has the page write back into m_block and stores that. The schema itself stays unchanged, and
 * edits not applied are lost with the window.
 */
#include "host/settingsui/SettingsPageDialog.h"

#include "host/core/Configurable.h"
#include "host/core/GlobalSettings.h"
#include "host/settingsui/PropertiesWidget.h"
#include "host/settingsui/SettingsDialog.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Kestrion
{
	namespace
	{
		/// A block as a settings record: the stored values go into its entries and it is stored
		/// whole. Entries keep the checks of the registered block, so the page knows each kind.
		class BlockRecord : public Configurable
		{
		public:
			// Keeps a reference, so the block must outlive the record.
			explicit BlockRecord(Properties& block)
				: m_block(block)
			{
			}
			void configure(const Properties* stored) override
			{
				if (!stored)
					return;
				// Only parameters the block already has are taken over, and null values are passed
				// by. With A=1, B=2 in the block and A=5, C=9 stored, the result is A=5, B=2.
				for (const auto& e : stored->entries())
					if (m_block.hasParam(e.name) && !e.null)
						m_block.setParamText(e.name, e.text);
			}
			void configuration(Properties* properties) const override
			{
				if (properties)
					*properties = m_block;
			}

		private:
			Properties& m_block;
		};

		// m_page is held as a plain QWidget, so the cast recovers the interface that apply()
		// needs.
		SettingsDialog::CustomSettingsWidget* customPage(QWidget* page) { return dynamic_cast<SettingsDialog::CustomSettingsWidget*>(page); }
	}

	/// The page of a block without one of its own: its parameters in rows.
	class SettingsPageDialog::Page : public SettingsDialog::CustomSettingsWidget
	{
	public:
		// Starts without rows; they appear when configure() passes the first block.
		Page()
			: m_rows(new PropertiesWidget(nullptr, this))
		{
			(new QVBoxLayout(this))->addWidget(m_rows);
		}
		void configure(const Properties* block) override { m_rows->setProperties(block); }
		void configuration(Properties* block) const override { m_rows->writeProperties(block); }

	private:
		PropertiesWidget* m_rows;
	};

	std::vector<std::pair<std::string, std::string>> SettingsPageDialog::pages()
	{
		std::vector<std::pair<std::string, std::string>> out;
		for (const Properties* block : SettingsDialog::m_customSettingsSchema.subPropertiesList())
			out.emplace_back(block->name(), block->attribute("label").value_or(block->name()));
		return out;
	}

	SettingsPageDialog::SettingsPageDialog(const std::string& settingsName, QWidget* parent)
		: QDialog(parent)
		, m_name(settingsName)
	{
		const Properties* schema = SettingsDialog::m_customSettingsSchema.subProperties(settingsName);
		if (schema)
		{
			m_block = *schema;
			BlockRecord record(m_block);
			GlobalSettings::load(settingsName, record);
		}
		setWindowTitle(tr("Settings: %1").arg(QString::fromStdString(schema ? schema->attribute("label").value_or(settingsName) : settingsName)));
		std::unique_ptr<SettingsDialog::CustomSettingsWidget> page = SettingsDialog::createPage(settingsName);
		if (!page)
			page = std::make_unique<Page>();
		// For an unregistered name m_block is still empty, so the generic page shows no rows.
		page->configure(&m_block);
		// The raw pointer is kept before release() gives up ownership. The layout makes the page a
		// child of this dialog, which deletes it.
		m_page = page.get();
		auto* layout = new QVBoxLayout(this);
		layout->addWidget(page.release());
		auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Apply | QDialogButtonBox::Cancel, this);
		layout->addWidget(buttons);
		// OK closes the window whatever apply() returns.
		connect(buttons, &QDialogButtonBox::accepted, this, [this] {
			apply();
			accept();
		});
		// Cancel only closes; values stored by an earlier Apply remain.
		connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
		// The Apply button triggers neither accepted nor rejected, so it needs its own connection.
		connect(buttons->button(QDialogButtonBox::Apply), &QPushButton::clicked, this, [this] { apply(); });
		buttons->button(QDialogButtonBox::Apply)->setToolTip(tr("Store the values; a plug-in that reads them at start-up uses them at the next start"));
	}

	SettingsPageDialog::~SettingsPageDialog() = default;

	QWidget* SettingsPageDialog::page() const { return m_page; }

	bool SettingsPageDialog::apply()
	{
		if (!SettingsDialog::m_customSettingsSchema.subProperties(m_name))
			return false;
		// The page must write into m_block first, because the record stores whatever the block
		// holds at that moment.
		customPage(m_page)->configuration(&m_block);
		GlobalSettings::store(m_name, BlockRecord(m_block));
		return true;
	}
}
