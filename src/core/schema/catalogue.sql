-- Suppliers, categories, products (ingredients, simple and composite) and
-- the recipes and preparation sheets of composite products.

CREATE TABLE IF NOT EXISTS `supplier` (
  `id`         INT          NOT NULL AUTO_INCREMENT,
  `name`       VARCHAR(100) NOT NULL,
  `phone`      VARCHAR(20)  NULL,
  `email`      VARCHAR(100) NULL,
  `created_at` DATETIME     NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB;

CREATE TABLE IF NOT EXISTS `category` (
  `id`          INT          NOT NULL AUTO_INCREMENT,
  `name`        VARCHAR(50)  NOT NULL,
  `description` VARCHAR(200) NULL,
  `created_at`  DATETIME     NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB;

-- product_type: "each" (simple product or ingredient) or "kit" (made from its
-- recipe lines). Receipt and purchase lines refer to products by name, hence
-- the index on `name`.
CREATE TABLE IF NOT EXISTS `product` (
  `id`             INT          NOT NULL AUTO_INCREMENT,
  `code`           VARCHAR(50)  NOT NULL,
  `name`           VARCHAR(100) NOT NULL,
  `category_id`    INT          NOT NULL,
  `supplier_id`    INT          NOT NULL,
  `cost_price`     DOUBLE       NOT NULL,
  `selling_price`  DOUBLE       NOT NULL,
  `has_tax`        TINYINT(1)   NULL,
  `is_ingredient`  TINYINT(1)   NULL,
  `product_type`   VARCHAR(10)  NULL,
  `stock_quantity` DOUBLE       NULL,
  `min_stock`      DOUBLE       NULL,
  `unit`           VARCHAR(20)  NULL,
  `created_at`     DATETIME     NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `code` (`code`),
  KEY `ix_product_name` (`name`),
  FOREIGN KEY (`category_id`) REFERENCES `category` (`id`),
  FOREIGN KEY (`supplier_id`) REFERENCES `supplier` (`id`)
) ENGINE=InnoDB;

-- One line of a composite product's recipe: `quantity` of the ingredient per
-- unit of the product. The model deletes a product's own lines with it.
CREATE TABLE IF NOT EXISTS `product_ingredient` (
  `id`            INT    NOT NULL AUTO_INCREMENT,
  `product_id`    INT    NOT NULL,
  `ingredient_id` INT    NOT NULL,
  `quantity`      DOUBLE NOT NULL,
  PRIMARY KEY (`id`),
  FOREIGN KEY (`product_id`) REFERENCES `product` (`id`),
  FOREIGN KEY (`ingredient_id`) REFERENCES `product` (`id`)
) ENGINE=InnoDB;

-- At most one sheet per product by convention; the table does not enforce it.
CREATE TABLE IF NOT EXISTS `preparation_methods` (
  `id`                 INT      NOT NULL AUTO_INCREMENT,
  `product_id`         INT      NOT NULL,
  `preparation_method` TEXT     NOT NULL,
  `prep_time`          INT      NOT NULL,
  `notes`              TEXT     NULL,
  `created_at`         DATETIME NULL,
  `updated_at`         DATETIME NULL,
  PRIMARY KEY (`id`),
  FOREIGN KEY (`product_id`) REFERENCES `product` (`id`)
) ENGINE=InnoDB;
