#pragma once
// The undo history of an X-ray 2D/3D registration as a table: id, computation phase and comment
// of every entry, oldest first. Only the comment can be edited. The model reads the registration's
// history on every call and keeps nothing of it; update() makes the views read it again.
#include <QAbstractTableModel>

class QTableView;
class QWidget;

namespace Kestrion::CT
{
	class XRay2D3DRegistrationAlgorithm;
}

namespace Kestrion::CT::internal
{
	class HistoryEntryTableModel : public QAbstractTableModel
	{
		Q_OBJECT
	public:
		/// The registration is not owned and outlives the model.
		HistoryEntryTableModel(XRay2D3DRegistrationAlgorithm* algorithm, QWidget* parent);

		int rowCount(const QModelIndex& parent = QModelIndex()) const override;
		int columnCount(const QModelIndex& parent = QModelIndex()) const override;
		QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
		QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
		Qt::ItemFlags flags(const QModelIndex& index) const override;
		/// Stores the text as the comment of the row's entry (column 2, edit role, existing rows).
		bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;

		/// The history changed: every view reads rows and cells again.
		void update();

		/// A new table view of the model (no parent; the caller owns it): stretched columns, one
		/// cell selected at a time. Selecting a cell loads the entry of its row into the
		/// registration, by the entry's id.
		QTableView* createTableView();
		/// Loads the entry shown in `row` (by its id); false for a row without entry or a failed load.
		bool loadRow(int row);

	private:
		/// The row is an entry of the history.
		bool holds(const QModelIndex& index) const;

		XRay2D3DRegistrationAlgorithm* m_algorithm;
	};
}
