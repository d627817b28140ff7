#pragma once
// The calibration panel's list of the beads detected in the frame it shows: one line per bead
// ("Point" and the 1-based track), and a request to delete the selected bead (the Delete button or
// key). The dialog never changes point data: its owner removes the point and refills the list.
// Escape and Enter do nothing, so that the modeless dialog only closes through its buttons.
#include "calibration/ConeBeamCalibrationPointInfo.h"

#include <QDialog>

#include <memory>
#include <vector>

class QDialogButtonBox;
class QHBoxLayout;
class QListWidget;
class QPushButton;
class QVBoxLayout;

class Ui_PointEditorDialog
{
public:
	QVBoxLayout* verticalLayout = nullptr;
	QListWidget* pointList = nullptr;
	QHBoxLayout* horizontalLayout = nullptr;
	QPushButton* pushButtonDelete = nullptr;
	QDialogButtonBox* buttonBox = nullptr;

	void setupUi(QDialog* dialog);
	void retranslateUi(QDialog* dialog);
};

namespace Kestrion::CT
{
	class PointEditorDialog : public QDialog
	{
		Q_OBJECT
	public:
		explicit PointEditorDialog(QWidget* parent = nullptr);
		~PointEditorDialog() override;

		/// Lists the points of the frame in their order; each line keeps the point's index.
		void setPoints(int frame, const std::vector<ConeBeamCalibrationPointInfo>& points);
		/// Empties the list; the frame stays.
		void clear();
		int frame() const { return m_frame; }
		Ui_PointEditorDialog& form() const { return *m_ui; }

	signals:
		/// Asks to remove point `idx` (index into the last setPoints) of `frame`.
		void deletePoint(int frame, int idx);

	public slots:
		/// One request per selected line; the lines still selected afterwards are removed.
		void deletePoint();

	protected:
		void keyPressEvent(QKeyEvent* event) override;

	private:
		int m_frame = 0;
		std::unique_ptr<Ui_PointEditorDialog> m_ui;
	};
}
