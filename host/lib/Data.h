#pragma once
// Base of every data object the host holds (image sets, tensors, meshes, ...), and the two list
// forms in which algorithms receive (DataList, not owning) and hand over (OwningDataList) data.
#include "frame/sdk/DataComponentList.h"
#include "frame/sdk/SignalImpl.h"

#include <Eigen/Core>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Kestrion
{
	class Mesh;
	class SharedImageSet;

	class Data
	{
	public:
		/// Kind of a data object; Any (0) only as a wildcard in lookups.
		enum class Kind : int
		{
			Any = 0,
			ImageSet = 1,
			Mesh = 2,
			PointCloud = 3,
			TrackingSequence = 4,
			Tensor = 12
		};

		/// Imaging modality; projection sets are Xray.
		enum class Modality : int
		{
			NoModality = 0,
			Xray = 1,
			CT = 2,
			MRI = 3,
			Ultrasound = 4,
			NuclearMedicine = 5,
			Label = 6
		};

		Data();
		/// A copy has the same name and clones of the set-wide components; no connections.
		Data(const Data& other);
		Data& operator=(const Data&) = delete;
		/// Emits signalDeleted first, while the object is still a Data.
		virtual ~Data();

		virtual Kind kind() const = 0;
		virtual Modality modality() const { return Modality::NoModality; }
		/// A short description for user interfaces; empty by default.
		virtual std::string describe() const { return {}; }
		virtual bool isAnnotationType() const { return false; }

		/// Placement of the whole object in the world (identity unless a subclass keeps one).
		virtual Eigen::Matrix4d matrixToWorld() const { return Eigen::Matrix4d::Identity(); }
		virtual void setMatrixToWorld(const Eigen::Matrix4d&) {}
		Eigen::Matrix4d matrixFromWorld() const { return matrixToWorld().inverse(); }
		void setMatrixFromWorld(const Eigen::Matrix4d& matrix) { setMatrixToWorld(matrix.inverse()); }

		const std::string& name() const { return m_name; }
		void setName(std::string name) { m_name = std::move(name); }

		/// Components that apply to the whole object.
		DataComponentList& components() { return m_components; }
		const DataComponentList& components() const { return m_components; }

		/// Emitted from the destructor with the dying object's address.
		SignalImpl<false, const Data*> signalDeleted;

	private:
		std::string m_name;
		DataComponentList m_components;
	};

	/// An ordered list of data objects owned elsewhere.
	class DataList
	{
	public:
		DataList() = default;
		DataList(std::initializer_list<Data*> data);
		explicit DataList(std::vector<Data*> data);

		void add(Data* data) { m_data.push_back(data); }
		int size() const { return static_cast<int>(m_data.size()); }
		bool empty() const { return m_data.empty(); }
		Data* get(int i) const { return i >= 0 && i < size() ? m_data[static_cast<size_t>(i)] : nullptr; }
		Data* operator[](int i) const { return get(i); }
		const std::vector<Data*>& data() const { return m_data; }
		std::vector<Data*>::const_iterator begin() const { return m_data.begin(); }
		std::vector<Data*>::const_iterator end() const { return m_data.end(); }

		/// Every element of class T (or derived), in order, optionally of one kind.
		template <class T>
		std::vector<T*> all(Data::Kind kind = Data::Kind::Any) const
		{
			std::vector<T*> out;
			for (Data* d : m_data)
				if (T* t = matching<T>(d, kind))
					out.push_back(t);
			return out;
		}
		/// The meshes of the list, in order.
		std::vector<Mesh*> getSurfaces() const;
		/// The first element of class T (or derived), optionally of one kind, or null.
		template <class T>
		T* first(Data::Kind kind = Data::Kind::Any) const
		{
			for (Data* d : m_data)
				if (T* t = matching<T>(d, kind))
					return t;
			return nullptr;
		}
		/// As first(), and removes it from the list (the others keep their order).
		template <class T>
		T* extractFirst(Data::Kind kind = Data::Kind::Any)
		{
			for (auto it = m_data.begin(); it != m_data.end(); ++it)
				if (T* t = matching<T>(*it, kind))
				{
					m_data.erase(it);
					return t;
				}
			return nullptr;
		}

		template <class T>
		static T* matching(Data* d, Data::Kind kind)
		{
			T* t = dynamic_cast<T*>(d);
			return t && (kind == Data::Kind::Any || d->kind() == kind) ? t : nullptr;
		}

	private:
		std::vector<Data*> m_data;
	};

	/// An ordered list of owned data objects, as algorithms hand over their output.
	class OwningDataList
	{
	public:
		OwningDataList() = default;
		OwningDataList(OwningDataList&&) noexcept = default;
		OwningDataList& operator=(OwningDataList&&) noexcept = default;
		explicit OwningDataList(std::unique_ptr<Data> data) { add(std::move(data)); }

		/// Appends; null is ignored.
		void add(std::unique_ptr<Data> data)
		{
			if (data)
				m_data.push_back(std::move(data));
		}
		int size() const { return static_cast<int>(m_data.size()); }
		bool empty() const { return m_data.empty(); }
		Data* get(int i) const { return i >= 0 && i < size() ? m_data[static_cast<size_t>(i)].get() : nullptr; }
		/// Non-owning view of the same objects, in order.
		DataList dataList() const;
		/// Hands all objects over and leaves the list empty.
		std::vector<std::unique_ptr<Data>> release() { return std::exchange(m_data, {}); }

		/// Takes the first element of class T (or derived) and, unless kind is Any, of that kind out
		/// of the list; the others keep their order. Null (list unchanged) when there is none.
		template <class T>
		std::unique_ptr<T> extractFirst(Data::Kind kind = Data::Kind::Any)
		{
			for (auto it = m_data.begin(); it != m_data.end(); ++it)
				if (T* t = DataList::matching<T>(it->get(), kind))
				{
					it->release();
					m_data.erase(it);
					return std::unique_ptr<T>(t);
				}
			return nullptr;
		}

		/// Takes the first image set out of the list whose kind is `kind` and whose modality is
		/// `modality`; Any and NoModality match every kind and modality. Null when there is none.
		std::unique_ptr<SharedImageSet> extractFirstImage(Data::Kind kind = Data::Kind::Any, Data::Modality modality = Data::Modality::NoModality);

	private:
		std::vector<std::unique_ptr<Data>> m_data;
	};
}
