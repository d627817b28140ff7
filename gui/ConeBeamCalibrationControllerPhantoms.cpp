// The named bead phantoms of the calibration panel: four standard helices, always rewritten, and
// the user's own, kept in the settings group "phantomConfig" as serialised "PhantomConfig" blocks.
// The stored bead count is that of one helix, also for a double helix.
#include "gui/ConeBeamCalibrationController.h"

#include "gui/ConeBeamCalibrationControllerForm.h"
#include "host/core/Properties.h"
#include "host/core/PropertiesIO.h"
#include "host/gui/QtHelpers.h"

#include <QComboBox>
#include <QSettings>
#include <QSpinBox>
#include <QCheckBox>
#include <QDoubleSpinBox>

namespace Kestrion::CT
{
	namespace
	{
		constexpr const char* group = "phantomConfig";

		struct StandardPhantom
		{
			const char* name;
			int spheres;
			double deltaHeight;
			int deltaAngle;
			double diameter;
		};

		constexpr StandardPhantom standardPhantoms[] = {
			{"Veterinary 121.8 CCW", 24, -4.5, 15, 121.8},
			{"Veterinary 121.8 CW", 24, -4.5, -15, 121.8},
			{"Veterinary 118.8 CCW", 24, -4.5, 15, 118.8},
			{"Veterinary 118.8 CW", 24, -4.5, -15, 118.8},
		};

		/// The stored text of a phantom block.
		template <class Angle>
		QString serialise(int spheres, double deltaHeight, Angle deltaAngle, double diameter, bool doubleHelix)
		{
			Properties properties("Properties");
			Properties* block = properties.addSubProperties("PhantomConfig");
			block->setParam("spheres", spheres);
			block->setParam("deltaHeight", deltaHeight);
			block->setParam("deltaAngle", deltaAngle);
			block->setParam("diameter", diameter);
			block->setParam("doubleHelix", doubleHelix);
			return QString::fromStdString(PropertiesIO::saveToString(properties, 0, {}));
		}

		int findItem(const QComboBox& box, const QString& name) { return box.findData(name, Qt::DisplayRole, Qt::MatchExactly | Qt::MatchCaseSensitive); }
	}

	void ConeBeamCalibrationController::addPhantomItem(const QString& name)
	{
		if (findItem(*m_ui->comboBoxPhantomConfiguration, name) < 0)
			m_ui->comboBoxPhantomConfiguration->addItem(name);
	}

	void ConeBeamCalibrationController::readSettings()
	{
		QComboBox* box = m_ui->comboBoxPhantomConfiguration;
		box->addItem(tr("<Custom>"));
		loadStandardPhantoms();
		QSettings settings;
		settings.beginGroup(group);
		for (const QString& name : settings.childKeys())
			addPhantomItem(name);
		settings.endGroup();
		box->setCurrentIndex(0);
	}

	void ConeBeamCalibrationController::loadStandardPhantoms()
	{
		QSettings settings;
		settings.beginGroup(group);
		for (const StandardPhantom& p : standardPhantoms)
		{
			settings.setValue(p.name, serialise(p.spheres, p.deltaHeight, p.deltaAngle, p.diameter, false));
			addPhantomItem(p.name);
		}
		settings.endGroup();
	}

	void ConeBeamCalibrationController::writeSettings()
	{
		QSettings settings;
		settings.setValue("lastPhantomConfig", m_ui->comboBoxPhantomConfiguration->currentText());
	}

	void ConeBeamCalibrationController::onLoadPhantomConfiguration(const QString& config)
	{
		if (!m_calibration)
			return;
		QSettings settings;
		settings.beginGroup(group);
		const QString text = settings.value(config).toString();
		settings.endGroup();
		if (text.isEmpty())
			return;
		const std::unique_ptr<Properties> properties = PropertiesIO::loadFromString(text.toStdString(), 0);
		const Properties* block = properties ? static_cast<const Properties&>(*properties).subProperties("PhantomConfig") : nullptr;
		if (!block)
			return;
		ConeBeamCalibration::Phantom record;
		record.spheres = 10;
		record.deltaHeight = 5.0;
		record.deltaAngle = 12.5;
		record.diameter = 120.0;
		record.doubleHelix = false;
		record.circular = false;
		record.custom = false;
		block->param("spheres", record.spheres);
		block->param("deltaHeight", record.deltaHeight);
		block->param("deltaAngle", record.deltaAngle);
		block->param("diameter", record.diameter);
		block->param("doubleHelix", record.doubleHelix);
		if (m_calibration->phantom.custom)
		{
			// A phantom file stays in use: the form shows its values.
			setPhantomParameters();
			return;
		}
		m_calibration->setPhantom(record);
		setPhantomParameters();
	}

	void ConeBeamCalibrationController::onSavePhantomConfiguration()
	{
		QComboBox* box = m_ui->comboBoxPhantomConfiguration;
		const QString name = box->currentText();
		QString refusal;
		if (name.contains('/') || name.contains('\\'))
			refusal = tr("Phantom configuration name may not contain '/' or '\\'");
		else if (name.trimmed().isEmpty() || name == tr("<Custom>"))
			refusal = tr("Please enter a name for the phantom configuration");
		if (!refusal.isEmpty())
		{
			QtHelpers::information(this, tr("CBCT calibration"), refusal);
			box->setFocus(Qt::OtherFocusReason);
			return;
		}
		updatePhantomParameters();
		if (!m_calibration)
			return;
		const ConeBeamCalibration::Phantom& p = m_calibration->phantom;
		// The algorithm counts the beads of both helices; the configuration those of one.
		const int spheres = p.doubleHelix && !p.custom ? p.spheres / 2 : p.spheres;
		QSettings settings;
		settings.beginGroup(group);
		settings.setValue(name, serialise(spheres, p.deltaHeight, p.deltaAngle, p.diameter, p.doubleHelix));
		settings.endGroup();
		addPhantomItem(name);
	}

	void ConeBeamCalibrationController::onDeletePhantomConfiguration()
	{
		QComboBox* box = m_ui->comboBoxPhantomConfiguration;
		const QString name = box->currentText();
		QSettings settings;
		settings.beginGroup(group);
		settings.remove(name);
		settings.endGroup();
		box->removeItem(box->currentIndex());
	}
}
